#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>

#include "log/line_format.hpp"
#include "log/log.hpp"

namespace kavlion::log {

// A byte sink that receives one whole formatted line per call.
class Sink {
public:
    virtual ~Sink() = default;
    // Returns the number of bytes taken.
    virtual std::size_t write(std::string_view bytes) = 0;
};

// Formats each event of level info or above on the calling thread, then hands the
// line to the one sink under the writer mutex, so lines from different threads
// follow one another whole.
class LineDestination : public Destination {
public:
    LineDestination(LineFormat format, std::unique_ptr<Sink> sink);

    void write(const Event& event) override;

private:
    const LineFormat format_;
    std::mutex writer_mutex_;
    std::unique_ptr<Sink> sink_;  // guarded by writer_mutex_
};

}  // namespace kavlion::log
