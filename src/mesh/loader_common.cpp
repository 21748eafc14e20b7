/*
 * Bounds what a mesh read holds in memory and collects what its conversion yields. Allocations
 * reserve their bytes against the limit before the system is asked, and a refusal leaves its total
 * behind for the error message. A read's counts are to pass check_mesh_counts before reserve_mesh
 * sizes the arrays from them, since the later products rely on the ranges checked there. Sums of
 * sizes saturate, so an overflowing estimate compares as too large instead of wrapping to a small
 * one.
 */
#include "mesh/loader_common.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kr::loader {

// The test subtracts before anything is added, so it cannot wrap itself.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }

uint64_t saturating_mul(uint64_t a, uint64_t b) {
    // The zero test also guards the division.
    if (a != 0 && b > kNoLimit / a) return kNoLimit;
    return a * b;
}

namespace {

constexpr uint64_t kHeaderBytes = 16;

void raise_peak(std::atomic<uint64_t>& peak, uint64_t value) {
    uint64_t seen = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads seen, so the loop ends as soon as another thread has stored a
    // value at least as high; the peak never goes down.
    while (value > seen && !peak.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

}  // namespace

CountingAllocator::CountingAllocator(uint64_t memory_limit_bytes)
    : limit_bytes(memory_limit_bytes == 0 ? kNoLimit : memory_limit_bytes), system_alloc(&std::malloc) {}

bool CountingAllocator::reserve(uint64_t n) {
    uint64_t now = used.load(std::memory_order_relaxed);
    for (;;) {
        // The first test keeps the subtraction from wrapping. With a limit of 100 and 90 used, a
        // request of 20 is refused because 90 > 80, and 110 goes to the peak.
        if (n > limit_bytes || now > limit_bytes - n) {
            raise_peak(refused_peak, saturating_add(now, n));
            return false;
        }
        // On failure now holds the fresh total, and the limit is tested again before the next try,
        // so racing threads cannot pass it together.
        if (used.compare_exchange_weak(now, now + n, std::memory_order_relaxed)) return true;
    }
}

void CountingAllocator::release(uint64_t n) { used.fetch_sub(n, std::memory_order_relaxed); }

void* CountingAllocator::allocate_exact(size_t n) {
    // The rounded block is counted, not the request: 20 bytes count as 32, 100 as 112.
    const uint64_t counted = heap_block_bytes(n);
    if (!reserve(counted)) return nullptr;
    void* block = system_alloc(n == 0 ? 1 : n);
    if (block == nullptr) release(counted);
    return block;
}

void CountingAllocator::free_exact(void* block, size_t old_size) {
    if (block == nullptr) return;
    std::free(block);
    // The size must be the one allocated with, or used drifts from what was reserved.
    release(heap_block_bytes(old_size));
}

void* CountingAllocator::reallocate_exact(void* block, size_t old_size, size_t new_size) {
    if (block == nullptr) return allocate_exact(new_size);
    // Reserve the new block whole before giving the old one back: during the copy both exist.
    void* moved = allocate_exact(new_size);
    if (moved == nullptr) return nullptr;
    // Growing 100 bytes to 200 holds 112 + 208 = 320 counted bytes here, until the old block is
    // freed.
    std::memcpy(moved, block, old_size < new_size ? old_size : new_size);
    free_exact(block, old_size);
    return moved;
}

void* CountingAllocator::allocate_sized(size_t n) {
    if (uint64_t{n} > kNoLimit - kHeaderBytes) {
        // Too large to carry its header; refused without being recorded as a peak.
        return nullptr;
    }
    const uint64_t total = uint64_t{n} + kHeaderBytes;
    if (!reserve(total)) return nullptr;
    auto* raw = static_cast<unsigned char*>(system_alloc(static_cast<size_t>(total)));
    if (raw == nullptr) {
        release(total);
        return nullptr;
    }
    const uint64_t size = n;
    std::memcpy(raw, &size, sizeof size);
    // Only this shifted pointer is handed out, so such a block must come back through free_sized,
    // which steps back over the header.
    return raw + kHeaderBytes;
}

void CountingAllocator::free_sized(void* block) {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - kHeaderBytes;
    uint64_t size = 0;
    // The size is read before the free, as the header goes with the block.
    std::memcpy(&size, raw, sizeof size);
    std::free(raw);
    release(size + kHeaderBytes);
}

kr::OutOfMemory allocator_out_of_memory(const CountingAllocator& allocator, const std::string& name) {
    const uint64_t used = allocator.used.load();
    const uint64_t peak = allocator.refused_peak.load();
    // When the system allocation failed rather than the limit, the peak may still be 0 and used is
    // the better figure.
    const uint64_t needed = used > peak ? used : peak;
    return kr::OutOfMemory(0,
                           "the mesh file " + name + " needs about " + std::to_string(mib_rounded_up(needed)) +
                               " MB; the limit is " + std::to_string(mib_rounded_down(allocator.limit_bytes)) + " MB",
                           needed, allocator.limit_bytes);
}

kr::OutOfMemory mesh_over_limit(const std::string& name, uint64_t triangles, uint64_t needed, uint64_t limit_bytes) {
    return kr::OutOfMemory(0,
                           "the mesh file " + name + " gives " + std::to_string(triangles) + " triangles and needs about " +
                               std::to_string(mib_rounded_up(needed)) + " MB; the limit is " +
                               std::to_string(mib_rounded_down(limit_bytes)) + " MB",
                           needed, limit_bytes);
}

uint64_t estimate_mesh_bytes(const MeshCounts& counts) {
    // Corner colours add three Vec3f of 12 bytes, 40 + 36 = 76. A thousand triangles with
    // materials alone take 44,000 bytes.
    const uint64_t per_triangle = (counts.corner_colors ? 76 : 40) + (counts.materials ? 4 : 0);
    uint64_t sum = saturating_mul(counts.positions, 12);
    sum = saturating_add(sum, saturating_mul(counts.uvs, 16));
    sum = saturating_add(sum, saturating_mul(counts.normals, 12));
    return saturating_add(sum, saturating_mul(counts.triangles, per_triangle));
}

void add_count(uint64_t& total, uint64_t n, const char* what, const std::string& name) {
    if (n > kNoLimit - total) throw kr::Error("the mesh file " + name + " has too many " + what);
    total += n;
}

void check_mesh_counts(const MeshCounts& counts, const std::string& name, uint64_t extra_bytes,
                       uint64_t limit_bytes) {
    if (counts.triangles == 0) throw kr::Error("the mesh file " + name + " has no triangles");
    constexpr uint64_t kMaxPositions = 4294967295u;
    // Corners keep UV and normal indices as int32_t with -1 for none, which halves the range
    // positions have.
    constexpr uint64_t kMaxIndexed = 2147483647u;
    if (counts.positions > kMaxPositions || counts.uvs > kMaxIndexed || counts.normals > kMaxIndexed ||
        counts.triangles > kMaxIndexed) {
        throw kr::Error("the mesh file " + name + " is too large (" + std::to_string(counts.triangles) +
                        " triangles, " + std::to_string(counts.positions) + " positions)");
    }
    if (limit_bytes == 0) return;
    const uint64_t needed = saturating_add(estimate_mesh_bytes(counts), extra_bytes);
    if (needed > limit_bytes) throw mesh_over_limit(name, counts.triangles, needed, limit_bytes);
}

void reserve_mesh(const MeshCounts& counts, Mesh& mesh, const std::string& name, uint64_t held_bytes) {
    try {
        mesh.positions.reserve(counts.positions);
        mesh.uvs.reserve(counts.uvs);
        mesh.normals.reserve(counts.normals);
        mesh.triangles.reserve(counts.triangles);
        // Cannot wrap for checked counts: at most 2^31 - 1 triangles, times 3.
        if (counts.corner_colors) mesh.corner_colors.reserve(counts.triangles * 3);
        if (counts.materials) mesh.triangle_materials.reserve(counts.triangles);
    } catch (const std::bad_alloc&) {
        throw kr::OutOfMemory(0, "the mesh file " + name + " needs more memory than is free",
                              saturating_add(held_bytes, estimate_mesh_bytes(counts)), 0);
    } catch (const std::length_error&) {
        // vector::reserve throws length_error for a count above max_size, without trying to
        // allocate.
        throw kr::OutOfMemory(0, "the mesh file " + name + " needs more memory than is free",
                              saturating_add(held_bytes, estimate_mesh_bytes(counts)), 0);
    }
}

NameIndex::NameIndex(std::vector<std::string>& names) : names_(names) {
    // For the names a, b, a the index gives a 0 and b 1; the repeated entry stays in the list. The
    // list is held by reference and must outlive the index.
    for (size_t i = 0; i < names_.size(); ++i) index_.try_emplace(names_[i], static_cast<uint32_t>(i));
}

uint32_t NameIndex::intern(std::string_view name) {
    if (auto it = index_.find(name); it != index_.end()) return it->second;
    // Taken before the append, so it is the new name's position.
    const auto next = static_cast<uint32_t>(names_.size());
    names_.emplace_back(name);
    index_.emplace(std::string(name), next);
    return next;
}

std::optional<uint32_t> NameIndex::find(std::string_view name) const {
    if (auto it = index_.find(name); it != index_.end()) return it->second;
    return std::nullopt;
}

LoaderProgress::LoaderProgress(const ObjReadOptions& options_, uint64_t total_)
    : options(options_), total(total_), last(std::chrono::steady_clock::now()) {}

void LoaderProgress::tick() {
    if (!options.progress) return;
    // The cheap count comes first, so the clock is read once in 4096 steps.
    if (++counter % 4096 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(250)) return;
    last = now;
    if (!options.progress(total, total)) throw kr::Cancelled();
}

void LoaderProgress::finish() const {
    // Not throttled, so a short conversion that never polled still reports once.
    if (options.progress && !options.progress(total, total)) throw kr::Cancelled();
}

void ListingRows::add(std::string_view name, uint64_t instance_triangles, uint64_t instance_uv_triangles) {
    auto [it, fresh] = index_.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
    // The three arrays grow together, so one index serves them all. An object added twice with 100
    // triangles each becomes one row of 200.
    if (fresh) {
        names.emplace_back(name);
        triangles.push_back(0);
        uv_triangles.push_back(0);
    }
    triangles[it->second] += instance_triangles;
    uv_triangles[it->second] += instance_uv_triangles;
}

std::string display_name(const std::filesystem::path& path) { return path_utf8(path.filename()); }

std::string path_utf8(const std::filesystem::path& path) {
    // u8string yields char8_t in C++20, so the bytes are copied unchanged into a plain string.
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace kr::loader
