#include "core/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/paths.h"
#include "platform/file_write.h"
#include "platform/folder_walk.h"
#include "platform/os.h"
#include "platform/output_target.h"

namespace kr {
namespace {

// Names only collide with leftovers of a dead process that had our pid, or with links someone
// planted; a few tries skip them.
constexpr int kNameAttempts = 64;
// Small writes (the .krm name tables) are gathered; larger ones go straight to the file.
constexpr size_t kBufferBytes = 65536;
// Each try needs the folders removed again by another run's check between this writer's
// making them and its file: a few are plenty.
constexpr int kFolderAttempts = 8;

std::atomic<uint64_t> g_atomic_file_counter{0};
std::atomic<uint64_t> g_write_file_counter{0};

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0u) == 0x80u; }

// The process id of `name` when it is one of korrin's temporary names for the target file name
// `target_name` (target + "." + pid + "-" + counter + ".tmp", the target's part cut to `limit`
// bytes as temporary_path_for cuts it), else 0.
uint32_t temporary_owner(const std::string& name, const std::string& target_name, size_t limit) {
    constexpr std::string_view kTmp = ".tmp";
    if (name.size() <= kTmp.size() || name.compare(name.size() - kTmp.size(), kTmp.size(), kTmp) != 0) return 0;
    const size_t dash = name.rfind('-', name.size() - kTmp.size());
    if (dash == std::string::npos) return 0;
    const size_t dot = name.rfind('.', dash);
    if (dot == std::string::npos || dot + 1 >= dash || dash + 1 >= name.size() - kTmp.size()) return 0;
    const auto digits = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i)
            if (name[i] < '0' || name[i] > '9') return false;
        return to - from <= 10;
    };
    if (!digits(dot + 1, dash) || !digits(dash + 1, name.size() - kTmp.size())) return 0;
    const std::string_view stem(name.data(), dot);
    const bool whole = stem == target_name;
    const bool cut = !stem.empty() && name.size() == limit && stem.size() < target_name.size() &&
                     std::string_view(target_name).substr(0, stem.size()) == stem;
    if (!whole && !cut) return 0;
    const uint64_t pid = std::stoull(name.substr(dot + 1, dash - dot - 1));
    return pid > UINT32_MAX ? 0 : static_cast<uint32_t>(pid);
}

// A run killed while it wrote left its temporary files beside their targets. When a target is
// written again, those of processes that no longer exist are removed; a live process's (another
// run writing the same file at this moment, or this one) are never touched. Failures are
// ignored: this is tidying, not the write.
void remove_dead_temporaries(const std::filesystem::path& target) {
    const std::string target_name = target.filename().string();
    if (target_name.empty()) return;
    const std::filesystem::path folder = target.parent_path();
    const size_t limit = platform::max_file_name_bytes(folder);
    const uint32_t self = platform::process_id();
    std::error_code error;
    std::filesystem::directory_iterator it(folder.empty() ? std::filesystem::path(".") : folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        const uint32_t owner = temporary_owner(name, target_name, limit);
        if (owner == 0 || owner == self || platform::process_exists(owner)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored) && !it->is_symlink(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

// The folders of a target made again after one vanished; whether they are there now. What this
// makes stays: it is the writer's, as the first making was.
bool folders_made_again(const std::filesystem::path& target) {
    std::filesystem::path refused_link;
    return make_parent_folders(target, refused_link) == 0;
}

}  // namespace

std::filesystem::path temporary_path_for(const std::filesystem::path& target, uint64_t counter) {
    std::string suffix = ".";
    suffix += std::to_string(platform::process_id());
    suffix += '-';
    suffix += std::to_string(counter);
    suffix += ".tmp";
    std::string name = target.filename().string();
    const size_t limit = platform::max_file_name_bytes(target.parent_path());
    if (name.size() + suffix.size() > limit) {
        size_t keep = limit > suffix.size() ? limit - suffix.size() : 0;
        while (keep > 0 && is_utf8_continuation(name[keep])) --keep;
        name.resize(keep);
    }
    std::filesystem::path temp = target;
    temp.replace_filename(name + suffix);
    return temp;
}

int create_temporary_file(const std::filesystem::path& target, std::atomic<uint64_t>& counter,
                          std::filesystem::path& temp, bool sweep_dead) {
    if (sweep_dead) remove_dead_temporaries(target);
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temp = temporary_path_for(target, counter.fetch_add(1));
        const int fd = platform::create_new_file(temp);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

int replace_with_retries(const std::function<int()>& replace, int attempts) {
    int error = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        error = replace();
        if (error == 0) return 0;
        if (attempt < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return error;
}

int replace_with_retries(const std::filesystem::path& temp, const std::filesystem::path& target, int attempts) {
    return replace_with_retries([&] { return platform::replace_file(temp, target); }, attempts);
}

TemporaryFile::TemporaryFile(const std::filesystem::path& target, std::atomic<uint64_t>& counter, TemporaryRules rules)
    : target_(target), destination_(target) {
    platform::OutputTarget where;
    open_error_ = platform::resolve_output_target(target, where);
    if (open_error_ != 0) {
        refused_link_ = where.refused_link;
        temp_ = temporary_path_for(target, counter.fetch_add(1));
        return;
    }
    destination_ = where.path;
    if (rules.refuse_long_name &&
        destination_.filename().string().size() > platform::max_file_name_bytes(destination_.parent_path())) {
        open_error_ = ENAMETOOLONG;
        temp_ = temporary_path_for(destination_, counter.fetch_add(1));
        return;
    }
    fd_ = create_temporary_file(destination_, counter, temp_, rules.sweep_dead);
    int error = fd_ < 0 ? errno : 0;
    for (int again = 0; error == ENOENT && rules.folders == OutputFolders::made_by_writer && again < kFolderAttempts;
         ++again) {
        if (!folders_made_again(target)) break;
        fd_ = create_temporary_file(destination_, counter, temp_, rules.sweep_dead);
        error = fd_ < 0 ? errno : 0;
    }
    if (error == 0) platform::identity_of(fd_, temp_id_);  // fstat of an open file: it fails on no file
    open_error_ = error;
}

TemporaryFile::~TemporaryFile() {
    if (fd_ >= 0) platform::close_file(fd_);
    if (staged_ || open_error_ != 0) return;
    std::error_code ignored;
    std::filesystem::remove(temp_, ignored);
}

int TemporaryFile::write(const void* bytes, size_t count) { return platform::write_all(fd_, bytes, count); }

int TemporaryFile::write_at(uint64_t offset, const void* bytes, size_t count) {
    return platform::write_all_at(fd_, offset, bytes, count);
}

int TemporaryFile::sync() { return platform::sync_to_disk(fd_); }

int TemporaryFile::close() {
    const int fd = fd_;
    fd_ = -1;
    return platform::close_file(fd);
}

StagedFile TemporaryFile::stage(std::string failure, int attempts, bool with_reason) {
    staged_ = true;
    return StagedFile(temp_, temp_id_, target_, destination_, std::move(failure), attempts, with_reason);
}

AtomicFile::AtomicFile(const std::filesystem::path& target)
    : target_(target), file_(target, g_atomic_file_counter), buffer_(new char[kBufferBytes]) {
    if (!file_.refused_link().empty()) fail(platform::output_error_text(file_.open_error(), file_.refused_link()));
    if (file_.open_error() != 0) fail("could not create the temporary file " + file_.path().string());
}

AtomicFile::~AtomicFile() = default;

void AtomicFile::fail(const std::string& reason) const {
    throw Error(target_.string() + ": " + reason);
}

bool AtomicFile::flush_buffer() {
    const size_t count = buffered_;
    buffered_ = 0;
    return count == 0 || file_.write(buffer_.get(), count) == 0;
}

void AtomicFile::write(const void* bytes, size_t count) {
    if (count == 0) return;
    bool ok = !write_failed_;
    if (ok && buffered_ + count <= kBufferBytes) {
        std::memcpy(buffer_.get() + buffered_, bytes, count);
        buffered_ += count;
    } else if (ok) {
        ok = flush_buffer();
        if (ok && count < kBufferBytes) {
            std::memcpy(buffer_.get(), bytes, count);
            buffered_ = count;
        } else if (ok) {
            ok = file_.write(bytes, count) == 0;
        }
    }
    if (!ok) {
        write_failed_ = true;
        fail("could not write the temporary file " + file_.path().string());
    }
}

void AtomicFile::commit() {
    stage(target_.string() + ": could not replace it with the finished temporary file: ").commit();
}

StagedFile AtomicFile::stage(std::string failure, bool with_reason) {
    bool ok = !write_failed_ && flush_buffer() && file_.sync() == 0;
    ok = file_.close() == 0 && ok;
    if (!ok) fail("could not write the temporary file " + file_.path().string());
    return file_.stage(std::move(failure), 20, with_reason);
}

void write_file_atomic(const std::filesystem::path& target, std::string_view text) {
    std::filesystem::path temp;
    const int fd = create_temporary_file(target, g_write_file_counter, temp);
    if (fd < 0) throw Error("cannot write the cache file " + temp.string());
    std::error_code ignored;
    bool ok = platform::write_all(fd, text.data(), text.size()) == 0 && platform::sync_to_disk(fd) == 0;
    ok = platform::close_file(fd) == 0 && ok;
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
