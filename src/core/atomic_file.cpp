#include "core/atomic_file.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "core/error.h"
#include "platform/file_write.h"
#include "platform/os.h"

namespace kr {
namespace {

std::atomic<uint64_t> g_atomic_file_counter{0};
std::atomic<uint64_t> g_write_file_counter{0};

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t counter) {
    std::string suffix = ".";
    suffix += std::to_string(platform::process_id());
    suffix += '-';
    suffix += std::to_string(counter);
    suffix += ".tmp";
    std::filesystem::path temp = target;
    temp += suffix;
    return temp;
}

int replace_with_retries(const std::filesystem::path& temp, const std::filesystem::path& target) {
    int error = 0;
    for (int attempt = 1; attempt <= 20; ++attempt) {
        error = platform::replace_file(temp, target);
        if (error == 0) return 0;
        if (attempt < 20) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return error;
}

AtomicFile::AtomicFile(const std::filesystem::path& target)
    : target_(target), temp_(temporary_path_for(target, g_atomic_file_counter.fetch_add(1))) {
    file_ = std::fopen(temp_.c_str(), "wb");
    if (!file_) fail("could not create the temporary file " + temp_.string());
}

AtomicFile::~AtomicFile() {
    if (committed_) return;
    if (file_) std::fclose(file_);
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
}

void AtomicFile::fail(const std::string& reason) const {
    throw Error(target_.string() + ": " + reason);
}

void AtomicFile::write(const void* bytes, size_t count) {
    if (count == 0) return;
    if (write_failed_ || std::fwrite(bytes, 1, count, file_) != count) {
        write_failed_ = true;
        fail("could not write the temporary file " + temp_.string());
    }
}

void AtomicFile::commit() {
    // fflush + fsync before the rename: after a crash the target must never turn out empty.
    bool ok = !write_failed_ && platform::sync_to_disk(file_) == 0;
    ok = (std::fclose(file_) == 0) && ok;
    file_ = nullptr;
    if (!ok) fail("could not write the temporary file " + temp_.string());
    const int error = replace_with_retries(temp_, target_);
    if (error != 0) {
        fail("could not replace it with the finished temporary file: " + platform::os_error_text(error));
    }
    committed_ = true;
}

void write_file_atomic(const std::filesystem::path& target, std::string_view text) {
    const std::filesystem::path temp = temporary_path_for(target, g_write_file_counter.fetch_add(1));
    std::error_code ignored;
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    bool ok = f != nullptr;
    if (ok && !text.empty()) ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f) {
        ok = ok && platform::sync_to_disk(f) == 0;
        ok = (std::fclose(f) == 0) && ok;
    }
    if (!ok) {
        std::filesystem::remove(temp, ignored);
        throw Error("cannot write the cache file " + temp.string());
    }
    const int error = replace_with_retries(temp, target);
    if (error != 0) {
        std::filesystem::remove(temp, ignored);
        throw Error("cannot replace the cache file " + target.string() + ": " + platform::os_error_text(error));
    }
}

}  // namespace kr
