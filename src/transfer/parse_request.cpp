// The transfer's option parser: one pass over the list with a table of options, then the
// checks of the whole request. Texture options attach to the textures given since the last
// --out (the pending list); output options attach to the last --out.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "bake/trace_range.h"
#include "core/error.h"
#include "core/paths.h"
#include "image/image_format_names.h"
#include "image/krt.h"
#include "image/png.h"
#include "transfer/request.h"
#include "transfer/texture_store.h"

namespace kr::transfer_job {
namespace {

using pipeline::UsageError;

// Marked noreturn so that functions such as parse_bool can end in a call to it without a return
// statement after it.
[[noreturn]] void fail(const std::string& message) { throw UsageError(message); }

// Both bounds are inclusive. The whole value must be consumed, so "12x" fails because ptr stops
// before end, and a number too large for 32 bits fails through ec. Each case gives the same
// message naming the range. std::from_chars skips no leading spaces and takes no plus sign.
int32_t parse_int(const std::string& option, const std::string& value, int32_t lo, int32_t hi) {
    int32_t out = 0;
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, out);
    if (value.empty() || ec != std::errc() || ptr != end || out < lo || out > hi) {
        fail(option + " needs an integer from " + std::to_string(lo) + " to " + std::to_string(hi));
    }
    return out;
}

// Reads the number independently of the locale, in fixed or scientific notation, and refuses
// trailing characters. std::from_chars also accepts words such as "inf" and "nan", so the separate
// finite check is what keeps them out of the settings.
float parse_float(const std::string& option, const std::string& value) {
    float out = 0;
    const char* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, out, std::chars_format::general);
    if (value.empty() || ec != std::errc() || ptr != end) fail(option + " needs a number");
    if (!std::isfinite(out)) fail(option + " needs a finite number");
    return out;
}

bool parse_bool(const std::string& option, const std::string& value) {
    if (value == "0") return false;
    if (value == "1") return true;
    fail(option + " needs 0 or 1");
}

// Splits at commas without trimming spaces. "a,b" gives two names, while "a,,b", "a," and an empty
// value fail, because each leaves an empty piece. The result therefore holds at least one name.
std::vector<std::string> parse_list(const std::string& option, const std::string& value) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        const size_t comma = value.find(',', start);
        const std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (piece.empty()) fail(option + " has an empty object name");
        out.push_back(piece);
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// An empty path would otherwise read as "not given" (a report or dump silently dropped) or fail
// only when the file is finally opened, after the whole transfer.
std::filesystem::path path_arg(const std::string& option, const std::string& value) {
    if (value.empty()) fail(option + " needs a path");
    return path_from_utf8(value);
}

// Up to four numbers; the slots not given stay 0.
std::array<double, 4> parse_color(const std::string& option, const std::string& value) {
    std::array<double, 4> out{0, 0, 0, 0};
    size_t start = 0, slot = 0;
    while (true) {
        // Tested before the store below, so a fifth value is refused instead of being written past
        // the array. With "1,2,3,4,5" the first four fill slots 0 to 3, and the next pass finds
        // slot at 4. An empty piece, as in "1,,2", fails in parse_float.
        if (slot == 4) fail(option + " takes at most 4 values");
        const size_t comma = value.find(',', start);
        out[slot++] = parse_float(option, value.substr(start, comma == std::string::npos ? std::string::npos
                                                                                         : comma - start));
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

// A ray distance: a finite number that is not below 0 (-0 passes) and within the coordinates
// the tracer takes. A negative distance would only be refused by the transfer itself, after
// the meshes and textures were read, and a huge one by the tracer, naming a ray's origin.
float parse_distance(const std::string& option, const std::string& value) {
    const float d = parse_float(option, value);
    if (d < 0.0f) fail(option + " must not be negative");
    if (d > kTraceRange) {
        char limit[32];
        // Nine significant digits are enough to identify any float exactly, so the limit shown
        // reads back as the same value the comparison used.
        std::snprintf(limit, sizeof limit, "%.9g", double(kTraceRange));
        fail(option + " must be at most " + limit + ", the largest distance the tracer supports");
    }
    return d;
}

// A texture given since the last --out, with the parse state that the request itself has no use
// for. Only the inner texture is moved into the output; the flag is dropped with the pending list.
struct PendingTexture {
    Texture texture;
    bool bind_given = false;  // --bind or --bind-object was given
};

// The state of one pass over the options. Handlers write straight into the caller's request
// through r. The size and height wait here until final_checks, because the height falls back to
// the size and the two options may come in either order.
struct Parser {
    Request& r;
    std::vector<PendingTexture> pending;
    bool size_given = false;
    bool height_given = false;
    uint32_t size = 0;
    uint32_t height = 0;

    // The rule is appended to the option name to form the message. The pending list is emptied by
    // --out, so a texture option placed after --out fails until another --texture is given. The
    // reference holds only until the list next grows or is cleared.
    PendingTexture& last_texture(const std::string& option, const char* rule) {
        if (pending.empty()) fail(option + rule);
        return pending.back();
    }
    Output& last_output(const std::string& message) {
        if (r.outputs.empty()) fail(message);
        return r.outputs.back();
    }
};

using Handler = std::function<void(Parser&, const std::string& option, const std::string& value)>;

// Built once, on the first call, and then shared by every parse. The handlers capture nothing and
// receive the parser as an argument, so no state passes from one request to the next through the
// table. Each entry takes exactly one value, which is why --help is not listed here.
const std::map<std::string, Handler, std::less<>>& option_table() {
    static const std::map<std::string, Handler, std::less<>> table = {
        {"--mode",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (v != "uv2uv" && v != "m2m") fail(o + " needs uv2uv or m2m");
             p.r.mode = v;
         }},
        {"--backend",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (v != "auto" && v != "gpu" && v != "cpu") fail(o + " needs auto, gpu or cpu");
             p.r.backend = v;
         }},
        {"--target", [](Parser& p, const std::string& o, const std::string& v) { p.r.target = path_arg(o, v); }},
        {"--source-uvs", [](Parser& p, const std::string& o, const std::string& v) { p.r.source_uvs = path_arg(o, v); }},
        {"--high", [](Parser& p, const std::string& o, const std::string& v) { p.r.high = path_arg(o, v); }},
        {"--dump-hits", [](Parser& p, const std::string& o, const std::string& v) { p.r.dump_hits = path_arg(o, v); }},
        {"--report", [](Parser& p, const std::string& o, const std::string& v) { p.r.report = path_arg(o, v); }},
        {"--size",
         [](Parser& p, const std::string& o, const std::string& v) {
             // The lower bound of 1 means the cast to unsigned never sees a negative number. The
             // result goes to the parser and reaches the settings only in final_checks.
             p.size = static_cast<uint32_t>(parse_int(o, v, 1, 16384));
             p.size_given = true;
         }},
        {"--height",
         [](Parser& p, const std::string& o, const std::string& v) {
             p.height = static_cast<uint32_t>(parse_int(o, v, 1, 16384));
             p.height_given = true;
         }},
        {"--texture",
         [](Parser& p, const std::string& o, const std::string& v) {
             PendingTexture t;
             t.texture.texture = path_arg(o, v);
             p.pending.push_back(std::move(t));
         }},
        {"--bind",
         [](Parser& p, const std::string& o, const std::string& v) {
             PendingTexture& t = p.last_texture(o, " must follow a --texture");
             // --bind replaces the whole list, so it is refused once either binding option has set
             // names; otherwise it would silently discard them. --bind-object appends, so "--bind
             // a,b --bind-object c" binds a, b and c, while the reverse order fails.
             if (t.bind_given) fail("one --bind per --texture");
             t.texture.bind_object = parse_list(o, v);
             t.bind_given = true;
         }},
        {"--bind-object",
         [](Parser& p, const std::string& o, const std::string& v) {
             PendingTexture& t = p.last_texture(o, " must follow a --texture");
             if (v.empty()) fail(o + " has an empty name");
             // The value is taken whole, without splitting at commas, so an object whose name
             // contains a comma can be bound this way and not through --bind.
             t.texture.bind_object.push_back(v);
             t.bind_given = true;
         }},
        {"--bind-material",
         [](Parser& p, const std::string& o, const std::string& v) {
             // Materials are a list of their own and leave bind_given alone, so this option can be
             // repeated and mixed with the object bindings in any order.
             PendingTexture& t = p.last_texture(o, " must follow a --texture");
             if (v.empty()) fail(o + " has an empty name");
             t.texture.bind_material.push_back(v);
         }},
        {"--source-tile",
         [](Parser& p, const std::string& o, const std::string& v) {
             PendingTexture& t = p.last_texture(o, " must follow a --texture");
             // Splits at the first equals sign, so the path may contain more of them:
             // "1001=a=b.png" gives tile 1001 and the path "a=b.png". A missing tile number passes
             // this test and is refused by parse_int.
             const size_t eq = v.find('=');
             if (eq == std::string::npos || eq + 1 == v.size()) fail(o + " needs <tile>=<path>");
             SourceTile tile;
             tile.tile = static_cast<uint32_t>(parse_int(o, v.substr(0, eq), 1001, 1999));
             tile.path = path_arg(o, v.substr(eq + 1));
             t.texture.source_tile.push_back(std::move(tile));
         }},
        {"--out",
         [](Parser& p, const std::string& o, const std::string& v) {
             // Closes the current group: the pending textures move into the new output and the
             // list starts again empty. This check gives every parsed output at least one texture,
             // which check_output_shapes relies on when it takes the first one.
             if (p.pending.empty()) fail("--out needs a --texture before it");
             Output out;
             for (PendingTexture& t : p.pending) out.textures.push_back(std::move(t.texture));
             p.pending.clear();
             out.out = path_arg(o, v);
             p.r.outputs.push_back(std::move(out));
         }},
        {"--out-mask",
         [](Parser& p, const std::string& o, const std::string& v) {
             Output& out = p.last_output("--out-mask must follow an --out (once)");
             // An empty path stands for "not given". That works because path_arg refuses empty
             // values, so a first --out-mask always leaves a path that a second one is caught by.
             if (!out.out_mask.empty()) fail("--out-mask must follow an --out (once)");
             out.out_mask = path_arg(o, v);
         }},
        {"--out-srgb",
         [](Parser& p, const std::string& o, const std::string& v) {
             Output& out = p.last_output("--out-srgb must follow an --out");
             out.out_srgb = parse_int(o, v, 0, 1) == 1;
         }},
        {"--out-padding-color",
         [](Parser& p, const std::string& o, const std::string& v) {
             Output& out = p.last_output("--out-padding-color must follow an --out");
             out.out_padding_color = parse_color(o, v);
         }},
        {"--padding-color",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.padding_color = parse_color(o, v); }},
        {"--aa",
         [](Parser& p, const std::string& o, const std::string& v) {
             const int32_t aa = parse_int(o, v, 1, 8);
             // The range check alone would let 3, 5, 6 and 7 through.
             if (aa != 1 && aa != 2 && aa != 4 && aa != 8) fail(o + " needs 1, 2, 4 or 8");
             p.r.settings.aa = static_cast<uint32_t>(aa);
         }},
        {"--filter",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (v != "nearest" && v != "bilinear") fail(o + " needs nearest or bilinear");
             p.r.settings.filter = v == "nearest" ? 0 : 1;
         }},
        {"--address",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (v == "repeat") p.r.settings.address = 0;
             else if (v == "clamp") p.r.settings.address = 1;
             else if (v == "window") p.r.settings.address = 2;
             else fail(o + " needs repeat, clamp or window");
         }},
        {"--weights",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (v != "gpu8" && v != "exact") fail(o + " needs gpu8 or exact");
             p.r.settings.weights = v == "gpu8" ? 0 : 1;
         }},
        {"--snap",
         [](Parser& p, const std::string& o, const std::string& v) {
             // The word "off" is stored as -1, which keeps it distinct from 0, a number the option
             // accepts. A typed -1 is refused by the range.
             p.r.settings.snap = v == "off" ? -1 : parse_int(o, v, 0, 16);
         }},
        {"--dilation",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.dilation = parse_int(o, v, 0, 256); }},
        {"--padding",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (!parse_padding_mode(v, &p.r.settings.padding))
                 fail(o + " needs ring, passthrough, infinite, transparent, color or diffusion");
         }},
        {"--udim",
         [](Parser& p, const std::string& o, const std::string& v) {
             p.r.settings.udim = static_cast<uint32_t>(parse_int(o, v, 1001, 1100));
         }},
        {"--threads",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.threads = parse_int(o, v, 0, 4096); }},
        {"--front",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.front = parse_distance(o, v); }},
        {"--rear",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.rear = parse_distance(o, v); }},
        {"--relative-scale",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.relative_scale = parse_bool(o, v); }},
        {"--average-normals",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.average_normals = parse_bool(o, v); }},
        {"--ignore-backface",
         [](Parser& p, const std::string& o, const std::string& v) { p.r.settings.ignore_backface = parse_bool(o, v); }},
        {"--match",
         [](Parser& p, const std::string& o, const std::string& v) {
             if (v != "always" && v != "name" && v != "objects") fail(o + " needs always, name or objects");
             // Both flags are written for each accepted word, so a later --match fully replaces an
             // earlier one. "objects" sets the two together, "name" only the first and "always"
             // neither.
             p.r.settings.match_names = v != "always";
             p.r.settings.match_objects = v == "objects";
         }},
        {"--raster-material",
         [](Parser& p, const std::string&, const std::string& v) { p.r.settings.raster_material.push_back(v); }},
        {"--raster-object",
         [](Parser& p, const std::string&, const std::string& v) { p.r.settings.raster_object.push_back(v); }},
        {"--low-suffix", [](Parser& p, const std::string&, const std::string& v) { p.r.settings.low_suffix = v; }},
        {"--high-suffix", [](Parser& p, const std::string&, const std::string& v) { p.r.settings.high_suffix = v; }},
    };
    return table;
}

// Options for files that only the command line may name. parse_request refuses them for the
// service, and the matching "is required" checks in final_checks are then skipped, since the
// service takes its meshes by key.
bool is_file_option(std::string_view option) {
    return option == "--target" || option == "--source-uvs" || option == "--high" || option == "--dump-hits" ||
           option == "--report";
}

// Words the command line takes that ask for no transfer. In the service's settings --help would
// leave the request unchecked and run it all the same.
bool is_command_word(std::string_view option) {
    return option == "--help" || option == "--version" || option == "--gpu-info";
}

// Every texture and source tile the outputs read (`read`) and every image they write (`write`),
// each with its option, whether a file or a section.
template <typename Read, typename Write>
void for_each_output_path(const Request& r, Read read, Write write) {
    // Paths are passed on as they stand, including the empty mask path of an output that has none,
    // so a callback must skip empty paths itself.
    for (const Output& out : r.outputs) {
        for (const Texture& t : out.textures) {
            read("--texture", t.texture);
            for (const SourceTile& tile : t.source_tile) read("--source-tile", tile.path);
        }
        write("--out", out.out);
        write("--out-mask", out.out_mask);
    }
}

// An output written into the section a texture is read from would overwrite the texels while
// they are read, and two outputs in one section would keep only the later: refused as the same
// files are.
void check_sections(const Request& r) {
    std::vector<std::pair<std::string, std::string>> inputs, outputs;  // (option, section name)
    const auto add = [](std::vector<std::pair<std::string, std::string>>& list, const char* option,
                        const std::filesystem::path& path) {
        if (path.empty()) return;
        // Ordinary files drop out here; only paths that parse as sections are compared below. Only
        // the name is kept, so two texts naming one section with different sizes still collide.
        if (const std::optional<SectionText> shm = parse_shm_texture(path)) list.emplace_back(option, shm->name);
    };
    for_each_output_path(r, [&](const char* option, const std::filesystem::path& path) { add(inputs, option, path); },
                         [&](const char* option, const std::filesystem::path& path) { add(outputs, option, path); });
    // Each output is compared with every input, then with the outputs before it, so each pair of
    // outputs is tested once. An output and its own mask are such a pair. Two inputs may share a
    // section, since both only read it.
    for (size_t o = 0; o < outputs.size(); ++o) {
        const auto& [option, name] = outputs[o];
        for (const auto& [other, other_name] : inputs)
            if (name == other_name) fail(option + " and " + other + " name the same section: " + name);
        for (size_t e = 0; e < o; ++e)
            if (name == outputs[e].second) fail(option + " and " + outputs[e].first + " name the same section: " + name);
    }
}

void final_checks(Parser& p, bool command_line) {
    Request& r = p.r;
    // With --help there is no transfer to check, so a command line lacking --mode or --size still
    // passes.
    if (r.help) return;
    // Textures still waiting would otherwise be dropped without a word, because only --out moves
    // them into the request.
    if (!p.pending.empty()) fail("a --texture has no --out after it");
    if (r.mode.empty()) fail("--mode is required");
    if (command_line && r.target.empty()) fail("--target is required");
    if (!p.size_given) fail("--size is required");
    if (r.outputs.empty()) fail("at least one --texture and --out are required");
    r.settings.width = p.size;
    // The image is square unless a height is given: "--size 1024" gives 1024 by 1024, and adding
    // "--height 512" gives 1024 wide by 512 high.
    r.settings.height = p.height_given ? p.height : p.size;
    if (r.mode == "uv2uv") {
        if (command_line && r.source_uvs.empty()) fail("--mode uv2uv needs --source-uvs");
        if (!r.high.empty() || !r.dump_hits.empty()) fail("--high and --dump-hits are m2m options");
        // Source tiles are not tested here, so they remain allowed in uv2uv mode; only object and
        // material bindings are refused.
        for (const Output& out : r.outputs)
            for (const Texture& t : out.textures)
                if (!t.bind_object.empty() || !t.bind_material.empty()) fail("--bind is an m2m option");
    } else {
        // This branch can only be m2m: an empty mode was refused above, and the --mode handler
        // accepts no third word.
        if (command_line && r.high.empty()) fail("--mode m2m needs --high");
        if (!r.source_uvs.empty()) fail("--source-uvs is a uv2uv option");
    }
    check_sections(r);
    // Hits are kept only when they will be dumped. Since --dump-hits is refused for uv2uv and for
    // the service, this is true only for an m2m run from the command line.
    r.settings.keep_hits = !r.dump_hits.empty();
}

// What an output can hold, from its first texture's header (an output takes that texture's
// channels and type; a mask is one u8 channel): a PNG file only integer texels, a section
// exactly its texel file, which must also open for the bytes its text declares. Found only as
// the output is written, either would throw away the whole transfer, and in the service the
// scenes it keeps.
void check_output_shapes(const Request& request) {
    const transfer::Settings& s = request.settings;
    for (const Output& out : request.outputs) {
        for (const std::filesystem::path* path : {&out.out, &out.out_mask}) {
            const std::optional<SectionText> shm = parse_shm_texture(*path);
            // The mask is left out of the PNG test because it is one u8 channel, which meets the
            // integer rule anyway.
            const bool png = !shm && path == &out.out && png::is_png_path(*path);
            // An ordinary texel file has no fixed size to fit and no limit on its type, so nothing
            // is left to check and the texture's header is not read for it.
            if (!shm && !png) continue;
            // The view carries no pixels, hence the null pointer; it only describes a shape. As
            // initialised it is the mask's shape, and the branch below changes channels and type
            // for the image itself.
            tex::ImageView shape{int32_t(s.width), int32_t(s.height), 1, tex::ComponentType::u8, nullptr};
            if (path == &out.out) {
                const tex::ImageView first = texture_need(out.textures.front().texture).shape;
                shape.channels = first.channels;
                shape.type = first.type;
            }
            if (png) {
                if (!tex::is_integer_type(shape.type))
                    throw Error(utf8_from_wide(*path) + ": PNG stores 8- or 16-bit integer texels only, not " +
                                tex::component_type_name(shape.type));
                continue;
            }
            const uint64_t bytes = krt_file_bytes(shape);
            // The size must match exactly: a section that is larger than the file is refused as
            // well as one that is too small.
            if (shm->size != bytes)
                throw Error(utf8_from_wide(*path) + ": .krt: the destination must hold exactly " + std::to_string(bytes) +
                            " bytes, not " + std::to_string(shm->size));
            // The result is not kept. The call is made for its failure, so that a section that
            // cannot be opened stops the request before the transfer runs.
            open_section(shm->name, shm->size);
        }
    }
}

}  // namespace

// Starts from a fresh request, so nothing from an earlier one survives in out. The options are
// then written directly into it, which means a thrown error leaves it partly filled and not to be
// used. Parsing begins at index first, and the reference returned is out itself.
Request& parse_request(Request& out, const std::vector<std::string>& args, size_t first, bool command_line) {
    out = Request();
    Parser p{out, {}};
    const auto& table = option_table();
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& option = args[i];
        // The service's refusals come before the table lookup, because the file options are in the
        // table and would otherwise be accepted.
        if (!command_line && is_file_option(option))
            fail(option + " is not a service option (the service takes meshes by key)");
        if (!command_line && is_command_word(option)) fail(option + " is not a setting");
        // Handled ahead of the value check because it takes no value. Parsing goes on afterwards,
        // so an unknown option later in the list still fails even though help was asked for.
        if (option == "--help") {
            out.help = true;
            continue;
        }
        // Tested before the lookup, so an unknown option in last place is reported as missing its
        // value.
        if (i + 1 >= args.size()) fail("missing value for " + option);
        const auto entry = table.find(option);
        if (entry == table.end()) fail("unknown option " + option);
        // Moves past the value as well as the option. The value is taken as it stands, even when
        // it looks like an option: in "--texture --out", the word "--out" becomes the texture's
        // path.
        entry->second(p, option, args[++i]);
    }
    final_checks(p, command_line);
    return out;
}

// Takes the inputs by value, so the caller can pass files of its own and the request's are added
// to a private copy. The result is the set of places found by the path check, returned only if the
// format and shape checks pass too.
OutputPlaces check_files(const Request& request, std::vector<NamedPath> inputs) {
    std::vector<NamedPath> outputs;
    // Sections are the client's to name, and no file is written for them.
    const auto add = [](std::vector<NamedPath>& list, const char* option, const std::filesystem::path& path) {
        if (!path.empty() && !parse_shm_texture(path)) list.push_back({option, path});
    };
    add(inputs, "--target", request.target);
    add(inputs, "--source-uvs", request.source_uvs);
    add(inputs, "--high", request.high);
    // The images are also listed apart from the other outputs because the format rule below
    // applies to them alone, not to the hit dump or the report.
    std::vector<std::filesystem::path> images;
    for_each_output_path(
        request, [&](const char* option, const std::filesystem::path& path) { add(inputs, option, path); },
        [&](const char* option, const std::filesystem::path& path) {
            add(outputs, option, path);
            if (!path.empty() && !parse_shm_texture(path)) images.push_back(path);
        });
    if (!request.dump_hits.empty())
        outputs.push_back({"--dump-hits", request.dump_hits, false, OutputFile::staged_in_folder,
                           "cannot write the hit dump: " + utf8_from_wide(request.dump_hits)});
    if (!request.report.empty()) outputs.push_back(report_output("--report", request.report));
    // Every path that is not a PNG gets a texel file, which no reader of the format a .exr or
    // .tif name promises would open.
    for (const std::filesystem::path& path : images) {
        const std::string_view format = image_format_named_by(path);
        // An extension that names no known image format gives an empty string and is let through;
        // only a recognised format other than PNG is refused.
        if (!format.empty() && format != "PNG")
            throw pipeline::UsageError(utf8_from_wide(path) +
                                       ": transfer outputs are written as PNG or .krt texel files, not " +
                                       std::string(format));
    }
    // The path checks come first because check_output_shapes reads texture headers and opens
    // sections, work that is wasted if two paths already conflict.
    OutputPlaces places = check_output_paths(inputs, outputs);
    check_output_shapes(request);
    return places;
}

}  // namespace kr::transfer_job
