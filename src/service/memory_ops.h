#pragma once
// The service's memory decisions: the budget check of a mesh about to be kept, the figures of
// memory.estimate and cache.status, and memory.trim.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/memory_budget.h"
#include "service/line_writer.h"
#include "service/memory_figures.h"
#include "service/requests.h"
#include "service/service_state.h"

namespace kr::service {

// Throws BudgetRefused when `needed` plus what the other kept meshes hold (MeshStore::
// resident_bytes, less the mesh under `key`, which the new mesh replaces) passes the service's
// budget.
void check_mesh_budget(Service& service, const std::string& key, uint64_t needed, const std::string& what);

// The bytes a job may still use: the room under the service's budget, else the free memory (0
// when unknown).
uint64_t process_available_memory(uint64_t budget_mb);
// The same with what sets it (kr::MemoryRoom's limited_by; "budget" for the service's budget),
// for the messages that name it.
MemoryRoom process_room(uint64_t budget_mb);

// What the service's caches and heaps hold beyond the meshes.
uint64_t cache_estimate(Service& service);

// Before a job: when `needed` passes the free memory, releases the caches and trims the heaps,
// and throws BudgetRefused when it still does not fit; its message ends with `advice`. Never
// refuses when the free memory is not known.
void ensure_available_memory(Service& service, uint64_t needed, const std::string& what,
                             const std::string& advice = "close other programs or bake a smaller size");
// The same for a need that depends on what the caches hold (a job that would take a merged mesh
// or a scene from them builds it once they are dropped): `need` is asked again after the release.
void ensure_available_memory(Service& service, const std::function<uint64_t()>& need, const std::string& what,
                             const std::string& advice = "close other programs or bake a smaller size");

// Before a job or query walks its key lists: admits what the walk holds (key_list_bytes of each
// list with `per_listing` and `copies`), unless that is below 1 MiB (some thousands of keys),
// which is not measured, as short lines are not. A list that is measured is first looked through
// for a key the store does not hold, told as the walk tells it (kr::Error "unknown mesh key
// \"K\""), so that a request that fails on its keys fails alike however long it is. The
// refusal names "the mesh keys of the request".
void admit_key_lists(Service& service, const std::vector<const std::vector<std::string>*>& lists,
                     uint64_t per_listing, int copies);

// After a job, on the worker, once the job left the job map: releases the caches when the job
// failed, asked for it or memory runs low, trims the heaps, and returns the job's final event
// line. Every final event but "cancelled" gains "process_memory".
std::string finish_job(Service& service, int64_t job, const std::string& event, nlohmann::ordered_json fields,
                       uint64_t private_start, bool failed, bool release_after);

// The reply fields of memory.estimate; kr::Error for a key that holds no mesh.
std::string memory_estimate_reply(Service& service, const MemoryEstimate& request);
// The reply members of cache.status, written for make_ok_reply_of_members: its lists of meshes and
// scenes are written only as far as one reply holds them.
std::string cache_status_members(Service& service);
// memory.trim on the normal worker: releases the caches when asked, trims the heaps, replies.
void memory_trim(int64_t id, bool caches, Service& service, LineWriter& writer);

}  // namespace kr::service
