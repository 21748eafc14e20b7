#include "service/line_writer.h"

namespace kr::service {

bool LineWriter::write_line(const std::string& line) {
    std::lock_guard<std::timed_mutex> lock(mutex_);
    // A stream that failed once stays failed until cleared; every line is tried again.
    out_.clear();
    out_.write(line.data(), static_cast<std::streamsize>(line.size()));
    out_.put('\n');
    out_.flush();
    if (!out_) failed_.store(true);
    return !failed_.load();
}

void LineWriter::hold_for_exit(std::chrono::milliseconds limit) {
    // The lock is deliberately never released: the process ends right after.
    [[maybe_unused]] const bool held = mutex_.try_lock_for(limit);
}

}  // namespace kr::service
