#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

#include "log/line_destination.hpp"
#include "platform/append_file.hpp"

namespace kavlion::log {

// Writes each line to an append-mode file with one write; a failed write loses
// that line and nothing else.
class FileSink : public Sink {
public:
    explicit FileSink(platform::AppendFile file) : file_(std::move(file)) {}

    std::size_t write(std::string_view bytes) override {
        return file_.write(bytes) ? bytes.size() : 0;
    }

private:
    platform::AppendFile file_;
};

}  // namespace kavlion::log
