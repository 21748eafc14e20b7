#include "core/atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "core/error.h"
#include "core/output_places.h"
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
// A writer makes its folders again only after one vanished between their making and its file
// (another run's check removing the empty folder it made): runs into one new folder all write
// however their checks fall, and this bound is only met beside a loop that removes the folders
// for ever.
constexpr int kFolderRounds = 1000;

std::atomic<uint64_t> g_atomic_file_counter{0};
std::atomic<uint64_t> g_write_file_counter{0};
std::atomic<FolderStepHook> g_folder_step_hook{nullptr};

void at_step(FolderStep step, const std::filesystem::path& target) {
    if (const FolderStepHook hook = g_folder_step_hook.load()) hook(step, target);
}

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

void set_folder_step_hook(FolderStepHook hook) { g_folder_step_hook.store(hook); }

int replace_with_retries(const std::function<int()>& replace, int attempts) {
    int error = 0;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        error = replace();
        if (error == 0) return 0;
        if (attempt < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return error;
}

TemporaryFile::TemporaryFile(const std::filesystem::path& target, std::atomic<uint64_t>& counter, TemporaryRules rules)
    : target_(target), destination_(target) {
    if (!rules.own_name) {
        platform::OutputTarget where;
        open_error_ = platform::resolve_output_target(target, where);
        if (open_error_ != 0) {
            refused_link_ = where.refused_link;
            temp_ = temporary_path_for(target, counter.fetch_add(1));
            return;
        }
        destination_ = where.path;
    }
    if (rules.refuse_long_name &&
        destination_.filename().string().size() > platform::max_file_name_bytes(destination_.parent_path())) {
        open_error_ = ENAMETOOLONG;
        temp_ = temporary_path_for(destination_, counter.fetch_add(1));
        return;
    }
    if (rules.sweep_dead) remove_dead_temporaries(destination_);
    open_error_ = rules.places ? make_in_checked_place(rules, counter) : make_by_path(rules, counter);
    if (open_error_ != 0) return;
    platform::identity_of(fd_, temp_id_);  // fstat of an open file: it fails on no file
    if (!rules.places) return;
    // The path as written leads there still: a folder or a link on its way changed since the
    // check (a link made where a missing folder was to be made) would have had this file made
    // elsewhere, and the run is refused as its commit would refuse it.
    platform::PathToBe now;
    if (platform::path_to_be(temp_, now) != 0 || !now.exists || now.file != temp_id_) {
        remove();
        rules.places->refuse_moved(target_);
    }
}

// The folders along the path as it is now, the target's as named (a link at its name leads to a
// folder that must exist).
int TemporaryFile::make_by_path(const TemporaryRules& rules, std::atomic<uint64_t>& counter) {
    const bool makes = rules.folders == OutputFolders::made_by_writer;
    const bool own_folder = destination_.parent_path() == target_.parent_path();
    int error = 0;
    for (int round = 0; round < kFolderRounds; ++round) {
        if (makes && (error = make_parent_folders(target_, refused_link_, rules.made)) != 0) {
            folder_failed_ = true;
            break;
        }
        at_step(FolderStep::opening, target_);
        error = platform::open_folder_of(destination_, folder_);
        if (error == ENOENT) at_step(FolderStep::found_missing, target_);
        if (error == ENOENT && makes && own_folder) continue;  // removed again since it was made
        if (error != 0) break;
        error = make_in_folder(destination_.filename().string(), counter);
        if (error != ENOENT || !platform::folder_removed(folder_)) return error;
        folder_vanished_ = true;
        if (!makes) return error;
    }
    temp_ = temporary_path_for(destination_, counter.fetch_add(1));
    return error;
}

// In the folder the output check found, reached again through no link, its folders made there.
int TemporaryFile::make_in_checked_place(const TemporaryRules& rules, std::atomic<uint64_t>& counter) {
    const bool makes = rules.folders == OutputFolders::made_by_writer;
    int error = 0;
    for (int round = 0; round < kFolderRounds; ++round) {
        OutputPlaces::Reached reached;
        if ((error = rules.places->reach_for_writing(target_, makes, reached)) != 0) {
            folder_failed_ = makes;
            break;
        }
        folder_ = std::move(reached.folder);
        error = make_in_folder(reached.name, counter);
        if (error != ENOENT || !platform::folder_removed(folder_)) return error;
        folder_vanished_ = true;
        if (!makes) return error;
    }
    temp_ = temporary_path_for(destination_, counter.fetch_add(1));
    return error;
}

// A fresh temporary name for the file `name` in the folder held, beside the target as named.
int TemporaryFile::make_in_folder(const std::string& name, std::atomic<uint64_t>& counter) {
    name_ = name;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        temp_ = temporary_path_for(destination_.parent_path() / name, counter.fetch_add(1));
        fd_ = platform::create_new_file_in(folder_, temp_.filename().string());
        if (fd_ >= 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

bool TemporaryFile::replaces_read_only_file() const {
    return open_error_ == 0 && platform::marked_read_only_in(folder_, name_);
}

TemporaryFile::~TemporaryFile() {
    if (!staged_) remove();
    else if (fd_ >= 0) platform::close_file(fd_);
}

void TemporaryFile::remove() noexcept {
    if (fd_ >= 0) platform::close_file(fd_);
    fd_ = -1;
    if (open_error_ == 0) platform::remove_file_in(folder_, temp_.filename().string(), temp_id_);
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

StagedFile TemporaryFile::stage(std::string failure, int attempts) {
    staged_ = true;
    return StagedFile(temp_, temp_id_, std::move(folder_), target_, destination_, std::move(failure), attempts);
}

AtomicFile::AtomicFile(const std::filesystem::path& target, TemporaryRules rules)
    : target_(target), file_(target, g_atomic_file_counter, rules), buffer_(new char[kBufferBytes]) {
    if (!file_.refused_link().empty())
        throw FileError(target_.string() + ": " + platform::output_error_text(file_.open_error(), file_.refused_link()),
                        platform::output_error_text(file_.open_error(), file_.refused_link()));
    if (file_.open_error() != 0) fail("could not create the temporary file " + file_.path().string(), file_.open_error());
}

AtomicFile::~AtomicFile() = default;

void AtomicFile::fail(const std::string& what, int error) const {
    const std::string reason = platform::write_error_text(error);
    throw FileError(target_.string() + ": " + what + ": " + reason, reason);
}

int AtomicFile::flush_buffer() {
    const size_t count = buffered_;
    buffered_ = 0;
    return count == 0 ? 0 : file_.write(buffer_.get(), count);
}

void AtomicFile::write(const void* bytes, size_t count) {
    if (count == 0) return;
    int error = write_error_;
    if (error == 0 && buffered_ + count <= kBufferBytes) {
        std::memcpy(buffer_.get() + buffered_, bytes, count);
        buffered_ += count;
    } else if (error == 0) {
        error = flush_buffer();
        if (error == 0 && count < kBufferBytes) {
            std::memcpy(buffer_.get(), bytes, count);
            buffered_ = count;
        } else if (error == 0) {
            error = file_.write(bytes, count);
        }
    }
    if (error != 0) {
        write_error_ = error;
        fail("could not write the temporary file " + file_.path().string(), error);
    }
}

void AtomicFile::commit() {
    stage(target_.string() + ": could not replace it with the finished temporary file: ").commit();
}

StagedFile AtomicFile::stage(std::string failure) {
    int error = write_error_;
    if (error == 0) error = flush_buffer();
    if (error == 0) error = file_.sync();
    const int close_error = file_.close();
    if (error == 0) error = close_error;
    if (error != 0) fail("could not write the temporary file " + file_.path().string(), error);
    return file_.stage(std::move(failure), 20);
}

void write_file_atomic(const std::filesystem::path& target, std::string_view text) {
    TemporaryRules rules;
    rules.own_name = true;
    TemporaryFile file(target, g_write_file_counter, rules);
    const auto fail = [&file](int error) {
        const std::string reason = platform::write_error_text(error);
        throw FileError("cannot write the cache file " + file.path().string() + ": " + reason, reason);
    };
    if (file.open_error() != 0) fail(file.open_error());
    int error = file.write(text.data(), text.size());
    if (error == 0) error = file.sync();
    const int close_error = file.close();
    if (error == 0) error = close_error;
    if (error != 0) fail(error);
    file.stage("cannot replace the cache file " + target.string() + ": ", 20).commit();
}

}  // namespace kr
