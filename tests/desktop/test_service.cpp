// A stand-in service for the service status tests. The service manager starts it with its
// service name as the one argument. It reports StartPending until the event "Global\<name>.go"
// is set, then Running; the user control 128 + n makes it report state n, whatever n is; Stop
// or the event "Global\<name>.finish" makes it report Stopped and end.
#include <windows.h>

#include <string>

namespace {

std::wstring service_name;
SERVICE_STATUS_HANDLE status_handle = nullptr;
HANDLE finish = nullptr;

void report(DWORD state) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    SetServiceStatus(status_handle, &status);
}

DWORD WINAPI handle_control(DWORD control, DWORD, void*, void*) {
    if (control >= 128 && control <= 255) {
        report(control - 128);
        return NO_ERROR;
    }
    if (control == SERVICE_CONTROL_STOP) {
        report(SERVICE_STOP_PENDING);
        SetEvent(finish);
        return NO_ERROR;
    }
    return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI service_main(DWORD, LPWSTR*) {
    status_handle = RegisterServiceCtrlHandlerExW(service_name.c_str(), handle_control, nullptr);
    if (status_handle == nullptr) return;
    const std::wstring prefix = L"Global\\" + service_name;
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, (prefix + L".go").c_str());
    finish = OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, (prefix + L".finish").c_str());
    report(SERVICE_START_PENDING);
    // Bounded, so that a stand-in left behind by a failed test still ends on its own.
    WaitForSingleObject(go, 60'000);
    report(SERVICE_RUNNING);
    WaitForSingleObject(finish, 60'000);
    report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    for (const char* c = argv[1]; *c != '\0'; ++c) service_name.push_back(wchar_t(*c));
    SERVICE_TABLE_ENTRYW table[] = {{service_name.data(), service_main}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
