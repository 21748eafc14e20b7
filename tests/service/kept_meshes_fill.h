#pragma once
// A service's group filled with kept meshes as a client fills it: client sections, grids sent by
// mesh.load_shm until the loads' own refusal, and what the tests read of the answers after.
// Shared by the exchange tests that run requests in a group full of kept meshes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client_mesh_fixture.h"
#include "maps_fixture.h"

namespace kr::service::test {

// A client section as a client makes it, of `size` bytes no one has written yet: its pages come
// into being when they are first written, charged to the process that writes them. Or holding
// `bytes`, written by this process (its pages then charged here).
class ClientShm {
public:
    ClientShm(const std::string& tag, uint64_t size)
        : name_("korrin-cg-" + tag + "-" + std::to_string(::getpid())), size_(size) {
        const int fd = ::shm_open(("/" + name_).c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
        ::close(fd);
    }
    ClientShm(const std::string& tag, const std::vector<unsigned char>& bytes) : ClientShm(tag, bytes.size()) {
        const int fd = ::shm_open(("/" + name_).c_str(), O_RDWR, 0);
        EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    ~ClientShm() { ::shm_unlink(("/" + name_).c_str()); }
    ClientShm(const ClientShm&) = delete;
    ClientShm& operator=(const ClientShm&) = delete;
    const std::string& name() const { return name_; }
    json at() const { return json{{"section", name_}, {"size", size_}}; }

private:
    std::string name_;
    uint64_t size_;
};

// A square of n x n vertices as a client object, its quads as faces: 2 (n - 1)^2 triangles; for
// n = 2, one triangle.
inline ObjectDesc grid_object(Arena& arena, int n) {
    if (n == 2) return make_object(arena, "tri", {0, 0, 0, 1, 0, 0, 0, 1, 0}, {{0, 1, 2}}, true);
    std::vector<float> positions;
    std::vector<std::vector<int>> faces;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) positions.insert(positions.end(), {float(x) / (n - 1), float(y) / (n - 1), 0});
    for (int y = 0; y + 1 < n; ++y)
        for (int x = 0; x + 1 < n; ++x)
            faces.push_back({y * n + x, y * n + x + 1, (y + 1) * n + x + 1, (y + 1) * n + x});
    return make_object(arena, "grid", positions, faces, true);
}

// "g" and the number, padded to `bytes` with 'k'.
inline std::string padded_key(int64_t id, size_t bytes) {
    std::string key = "g";
    key.append(std::to_string(id));
    if (key.size() < bytes) key.append(bytes - key.size(), 'k');
    return key;
}

// Whether `answer` is a reply or final event of request `id` that is done or refused for memory.
inline bool answered_or_refused(const json& answer, int64_t id) {
    if (member(answer, "id") != id && member(answer, "job") != id) return false;
    return member(answer, "ok") == true || member(answer, "event") == "done" ||
           member(answer, "code") == "out_of_memory";
}

// The number of meshes a cache.status reply lists, its whole count where the list was cut.
inline size_t listed_meshes(const json& status) {
    return status.contains("meshes_total") ? status.at("meshes_total").get<size_t>() : member(status, "meshes").size();
}

// Sends `object` of `section` by mesh.load_shm under the keys `key` gives the request ids from
// `id` on, in batches, until a load is refused for memory (any other answer fails the test), and
// appends the keys kept to `kept`; `id` is left past the last request sent.
inline void fill_until_refused(ServeClient& client, const ClientShm& section, uint64_t section_bytes,
                               const ObjectDesc& object, const std::function<std::string(int64_t)>& key,
                               int64_t& id, std::vector<std::string>& kept) {
    constexpr int kBatch = 50;
    for (bool refused = false; !refused; id += kBatch) {
        for (int k = 0; k < kBatch; ++k)
            client.send(json{{"id", id + k},
                             {"op", "mesh.load_shm"},
                             {"key", key(id + k)},
                             {"section", section.name()},
                             {"size", section_bytes},
                             {"objects", {object_json(object, 0)}}}
                            .dump());
        for (int k = 0; k < kBatch; ++k) {
            const std::string line = client.next_line();
            ASSERT_FALSE(line.empty()) << "the service ended after " << kept.size() << " loads: " << client.end_state();
            const json answer = json::parse(line);
            if (member(answer, "ok") == true) {
                kept.push_back(key(id + k));
                continue;
            }
            ASSERT_EQ(member(answer, "code"), "out_of_memory") << answer.dump();
            refused = true;
        }
    }
}

}  // namespace kr::service::test
