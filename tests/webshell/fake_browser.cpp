// Stands in for a browser: appends its own command line, as UTF-8, to the file that
// KAVLION_TEST_BROWSER_RECORD names, one line a start.
#include <windows.h>

#include <cstdio>
#include <string>

int main() {
    wchar_t record[MAX_PATH];
    if (GetEnvironmentVariableW(L"KAVLION_TEST_BROWSER_RECORD", record, MAX_PATH) == 0) return 2;
    const wchar_t* line = GetCommandLineW();
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), size, nullptr, nullptr);
    text.pop_back();
    FILE* out = _wfopen(record, L"ab");
    if (out == nullptr) return 3;
    std::fprintf(out, "%s\n", text.c_str());
    std::fclose(out);
    return 0;
}
