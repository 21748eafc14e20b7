// Which source texture each source triangle reads, per output, and which texture serves each
// UDIM tile of the source UVs.
#include <algorithm>
#include <string>

#include "core/error.h"
#include "transfer/preparation.h"

namespace kr::transfer {
namespace {

bool uses_materials(std::span<const OutputSpec> outputs) {
    for (const OutputSpec& out : outputs)
        for (const Binding& b : out.bindings)
            if (!b.materials.empty()) return true;
    return false;
}

// An empty list covers every index, which is how a binding leaves its objects or its materials
// unrestricted.
bool covers(const std::vector<uint32_t>& list, uint64_t index) {
    return list.empty() || std::find(list.begin(), list.end(), index) != list.end();
}

}  // namespace

// Gives each source triangle one key, object * material count + material, which matches the cell
// order of the tables `resolve_bindings` builds. Materials take part only when some binding of
// some output names one; a mesh without material names is accepted otherwise.
SourceKeys check_material_binding(const Mesh& source, std::span<const OutputSpec> outputs) {
    SourceKeys keys;
    const bool materials = uses_materials(outputs);
    const size_t count = source.triangles.size();
    if (materials) {
        // The per-triangle list must be exactly as long as the triangle list, since the loop below
        // indexes both with the same `t`.
        if (source.materials.empty() || source.triangle_materials.size() != count)
            throw Error("transfer: a binding by material needs a source with material names");
        keys.material_count = source.materials.size();
    }
    // A key indexes the bind tables, which have a row per object name and material name: a
    // triangle naming neither would read past them.
    const uint64_t objects = source.objects.size();
    keys.keys.resize(count);
    for (size_t t = 0; t < count; ++t) {
        const uint32_t object = source.triangles[t].object;
        if (object >= objects) {
            throw Error("transfer: high triangle " + std::to_string(t) + " belongs to object " + std::to_string(object) +
                        ", but the high mesh names " + std::to_string(objects) + " objects");
        }
        // With 5 materials, object 2 and material 3 give 2 * 5 + 3 = 13. The product is taken in
        // 64 bits so that a key too large for 32 bits is caught below before it is narrowed.
        uint64_t key = static_cast<uint64_t>(object) * keys.material_count;
        if (materials) {
            const uint32_t material = source.triangle_materials[t];
            if (material >= keys.material_count) {
                throw Error("transfer: high triangle " + std::to_string(t) + " has material " +
                            std::to_string(material) + ", but the high mesh names " +
                            std::to_string(keys.material_count) + " materials");
            }
            key += material;
        }
        if (key > UINT32_MAX) throw Error("transfer: the high mesh has too many objects and materials to bind");
        keys.keys[t] = static_cast<uint32_t>(key);
    }
    return keys;
}

// Builds one table per output, in output order, holding a texture index for each object and
// material pair. Cells that no binding covers stay at -1.
BindTables resolve_bindings(std::span<const OutputSpec> outputs, uint64_t object_count, uint64_t material_count) {
    // Without materials each object still needs one cell, so a count of 0 becomes a single column.
    const uint64_t m_count = material_count == 0 ? 1 : material_count;
    BindTables tables;
    tables.reserve(outputs.size());
    for (const OutputSpec& out : outputs) {
        std::vector<int32_t> table(object_count * m_count, -1);
        for (const Binding& b : out.bindings) {
            // An index past the end would match nothing in the loops below and the binding would
            // be silently ignored, so it is refused here. The materials are checked the same way
            // further down.
            for (uint32_t o : b.objects)
                if (o >= object_count) throw Error("transfer: bound object " + std::to_string(o) + " does not exist");
            if (b.objects.empty() && b.materials.empty()) {
                // The fill overwrites the whole table without looking for cells already bound, so
                // it is allowed only when no other binding shares the output.
                if (out.bindings.size() != 1)
                    throw Error("transfer: a binding over every object must be the output's only binding");
                std::fill(table.begin(), table.end(), b.texture);
                continue;
            }
            for (uint32_t m : b.materials)
                if (m >= m_count) throw Error("transfer: bound material " + std::to_string(m) + " does not exist");
            for (uint64_t o = 0; o < object_count; ++o) {
                if (!covers(b.objects, o)) continue;
                for (uint64_t m = 0; m < m_count; ++m) {
                    if (!covers(b.materials, m)) continue;
                    // With 3 objects and 2 materials, a binding of object 1 with no material list
                    // fills cells 2 and 3. A second binding of object 1 to material 0 then finds
                    // cell 2 taken and throws.
                    int32_t& entry = table[o * m_count + m];
                    if (entry >= 0) {
                        throw Error("transfer: object " + std::to_string(o) +
                                    (m_count >= 2 ? " material " + std::to_string(m) : std::string()) +
                                    " is bound twice in one output");
                    }
                    entry = b.texture;
                }
            }
        }
        tables.push_back(std::move(table));
    }
    return tables;
}

// The result has one list per texture, indexed by the binding's main texture and sorted by tile;
// textures without source tiles keep an empty list. Lists are collected first and checked
// afterwards, so the checks see them in sorted order.
TileTables check_source_tiles(std::span<const OutputSpec> outputs, uint64_t texture_count) {
    TileTables tables(texture_count);
    for (const OutputSpec& out : outputs) {
        for (const Binding& b : out.bindings) {
            if (b.source_tiles.empty()) continue;
            // Checked before the index is used, because it selects the element of `tables` written
            // just below.
            if (b.texture < 0 || static_cast<uint64_t>(b.texture) >= texture_count)
                throw Error("transfer: texture index " + std::to_string(b.texture) + " is out of range");
            auto& list = tables[static_cast<size_t>(b.texture)];
            list = b.source_tiles;
            std::sort(list.begin(), list.end());
        }
    }
    for (const auto& list : tables) {
        for (size_t i = 0; i < list.size(); ++i) {
            const auto [tile, texture] = list[i];
            if (tile < 1001 || tile > 1999) throw Error("transfer: a source tile must be 1001 to 1999");
            // Sorting has put equal tiles side by side, so comparing neighbours finds every
            // repeat: 1002, 1001, 1002 becomes 1001, 1002, 1002 and the third entry throws.
            if (i > 0 && list[i - 1].first == tile)
                throw Error("transfer: source tile " + std::to_string(tile) + " is given twice");
            if (texture < 0 || static_cast<uint64_t>(texture) >= texture_count)
                throw Error("transfer: a source tile texture is out of range");
        }
    }
    return tables;
}

}  // namespace kr::transfer
