/*
 * Scans SPIR-V modules word by word for arithmetic whose rounding a driver could change, and for
 * the capabilities they declare. Both scans skip the five-word header and step from instruction to
 * instruction by the length each one carries. The contraction scan reports built-in multiply-adds
 * as it meets them, but collects plain arithmetic and judges it at the end against the ids
 * decorated NoContraction.
 */
#include "support/spirv_exactness.h"

#include <cstring>
#include <set>

namespace kr::test {
namespace {

constexpr uint32_t kMagic = 0x07230203;
constexpr uint32_t kOpCapability = 17;
constexpr uint32_t kOpExtInstImport = 11;
constexpr uint32_t kOpExtInst = 12;
constexpr uint32_t kOpDecorate = 71;
constexpr uint32_t kNoContraction = 42;

struct Named {
    uint32_t code;
    const char* name;
};

// Arithmetic that a driver may fuse with a neighbour unless it carries NoContraction. The
// result id is the second operand word of each.
constexpr Named kContractable[] = {
    {129, "OpFAdd"},          {131, "OpFSub"},           {133, "OpFMul"},
    {142, "OpVectorTimesScalar"}, {143, "OpMatrixTimesScalar"}, {144, "OpVectorTimesMatrix"},
    {145, "OpMatrixTimesVector"}, {146, "OpMatrixTimesMatrix"},
};

// Operations whose multiply-adds happen inside, in no order the module fixes.
constexpr Named kHiddenMultiplyAdd[] = {{148, "OpDot"}};

// GLSL.std.450 instructions of the same kind.
constexpr Named kGlslMultiplyAdd[] = {
    {33, "Determinant"}, {34, "MatrixInverse"}, {46, "FMix"},      {49, "SmoothStep"},
    {50, "Fma"},         {66, "Length"},        {67, "Distance"},  {68, "Cross"},
    {69, "Normalize"},   {70, "FaceForward"},   {71, "Reflect"},   {72, "Refract"},
};

// Gives null for a code not in the table, so callers use the result both as the test and as the
// name to report.
template <size_t N>
const char* lookup(const Named (&table)[N], uint32_t code) {
    for (const Named& n : table)
        if (n.code == code) return n.name;
    return nullptr;
}

std::string id(uint32_t value) { return std::string("%").append(std::to_string(value)); }

}  // namespace

std::vector<std::string> contraction_findings(std::span<const uint32_t> spirv) {
    if (spirv.size() < 5 || spirv[0] != kMagic) return {"malformed module"};
    std::set<uint32_t> no_contraction;
    std::set<uint32_t> glsl_sets;
    struct Arithmetic {
        const char* name;
        uint32_t result;
    };
    std::vector<Arithmetic> arithmetic;
    std::vector<std::string> findings;
    // An instruction's first word holds its length in words, itself included, in the high half and
    // its opcode in the low half: 0x00050081 is 5 words of opcode 129, OpFAdd.
    for (size_t at = 5; at < spirv.size();) {
        const uint32_t count = spirv[at] >> 16;
        const uint32_t op = spirv[at] & 0xFFFFu;
        // A zero length would loop forever, and one past the end would read outside the module.
        // Findings gathered so far are dropped for the single malformed entry.
        if (count == 0 || at + count > spirv.size()) return {"malformed module"};
        const std::span<const uint32_t> w = spirv.subspan(at, count);
        if (op == kOpDecorate && count >= 3 && w[2] == kNoContraction) {
            no_contraction.insert(w[1]);
        } else if (op == kOpExtInstImport && count >= 3) {
            // The import's name is packed into the words from the third on. Its terminator must
            // lie within the instruction before strcmp may read it.
            const char* name = reinterpret_cast<const char*>(&w[2]);
            if (strnlen(name, (count - 2) * 4) < (count - 2) * 4 && std::strcmp(name, "GLSL.std.450") == 0)
                glsl_sets.insert(w[1]);
        } else if (op == kOpExtInst && count >= 5 && glsl_sets.count(w[3])) {
            // Word 3 is the id of the instruction set and word 4 the instruction's number in it,
            // so the number is looked up just for sets imported as GLSL.std.450.
            if (const char* name = lookup(kGlslMultiplyAdd, w[4]))
                findings.push_back(std::string("GLSL.std.450 ") + name + " " + id(w[2]));
        } else if (const char* hidden = lookup(kHiddenMultiplyAdd, op); hidden && count >= 3) {
            // Reported whether decorated or not, unlike the arithmetic below.
            findings.push_back(std::string(hidden) + " " + id(w[2]));
        } else if (const char* fusable = lookup(kContractable, op); fusable && count >= 3) {
            arithmetic.push_back({fusable, w[2]});
        }
        at += count;
    }
    // Decorations come before the code, but the rule does not depend on that.
    for (const Arithmetic& a : arithmetic)
        if (!no_contraction.count(a.result))
            findings.push_back(std::string(a.name) + " " + id(a.result) + " without NoContraction");
    return findings;
}

// A malformed module gives an empty list, just as one declaring no capability does. Values keep
// the module's order, and repeats stay.
std::vector<uint32_t> declared_capabilities(std::span<const uint32_t> spirv) {
    if (spirv.size() < 5 || spirv[0] != kMagic) return {};
    std::vector<uint32_t> found;
    for (size_t at = 5; at < spirv.size();) {
        const uint32_t count = spirv[at] >> 16;
        if (count == 0 || at + count > spirv.size()) return {};
        if ((spirv[at] & 0xFFFFu) == kOpCapability && count >= 2) found.push_back(spirv[at + 1]);
        at += count;
    }
    return found;
}

}  // namespace kr::test
