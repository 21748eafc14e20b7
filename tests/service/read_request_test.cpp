/*
 * Feeds single JSON request lines to parse_request and checks what comes back: for a bad line the
 * exact text of the ProtocolError and whether it carries the request's id, for a good one the
 * fields of the typed record in its payload. The refusal tests are tables of rows that
 * expect_refusals runs one by one, with req and shm building the lines around a fixed id of 7.
 * Many rows hold more than one fault on purpose, so the tables also pin the order in which the
 * parser looks at things. The last test covers accepted lines, including defaults and members left
 * out.
 */
#include <gtest/gtest.h>

#include <string>

#include "service/requests.h"

using kr::service::parse_request;
using kr::service::ProtocolError;

namespace {

// One line that must be refused. The message is compared whole, so a change of wording in the
// parser has to be made in these rows too.
struct Refusal {
    std::string line;
    std::string message;
    bool has_id;  // carries the id 7
};

// Runs every row even after one fails, since the checks used here record a failure and go on. Only
// ProtocolError is caught: an exception of another type leaves the loop and fails the whole test.
void expect_refusals(const std::vector<Refusal>& rows) {
    for (const Refusal& row : rows) {
        // All rows fail at the same few source lines below, so the trace is what tells which
        // request was at fault.
        SCOPED_TRACE(row.line);
        try {
            // The result is dropped because returning at all is the failure, which the next
            // statement records.
            parse_request(row.line);
            ADD_FAILURE() << "accepted";
        } catch (const ProtocolError& e) {
            // Compares text, not addresses, because one side is a std::string. With a character
            // pointer on both sides EXPECT_EQ would compare the pointers.
            EXPECT_EQ(e.what(), row.message);
            EXPECT_EQ(e.has_id, row.has_id);
            // Where no id is expected, the value left in the id field is not checked, so callers
            // must look at has_id first.
            if (row.has_id) {
                EXPECT_EQ(e.id, 7);
            }
        }
    }
}

// A depth of 2 gives "[[]]". The parentheses matter: with braces the compiler would pick the
// string constructor that takes a list of characters, not the one that takes a count.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A request line of operation `op` with the members `members` (JSON text without braces).
std::string req(const std::string& op, const std::string& members = "") {
    // The comma is added only when there are members: req("cancel") gives {"id":7,"op":"cancel"},
    // and with "job":4 it gives {"id":7,"op":"cancel","job":4}. The id must stay 7, the value
    // expect_refusals compares with.
    return R"({"id":7,"op":")" + op + "\"" + (members.empty() ? "" : "," + members) + "}";
}

// The members of one object that the parser accepts as they stand, so a row can append a single
// faulty member, starting with a comma. The offsets fit 4-byte elements laid end to end: 9
// positions end at 36, 3 corners at 48, 1 face start at 52, and 9 normals at 88, within the 100
// bytes shm declares. A row below swaps the first "POINT" in this text, so that word must not
// appear earlier.
const std::string kObject =
    R"("name":"a","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],"normal_matrix":[1,0,0,0,1,0,0,0,1],)"
    R"("vertices":3,"corners":3,"faces":1,"positions":{"at":0,"count":9},"corner_verts":{"at":36,"count":3},)"
    R"("face_starts":{"at":48,"count":1},"normals":{"at":52,"count":9},"normals_domain":"POINT")";

// Puts the members into a list of one object, which is why the messages for these rows name
// objects[0]. The key, section and size around it are valid, leaving the object as the place of
// the fault.
std::string shm(const std::string& object_members) {
    return req("mesh.load_shm", R"("key":"k","section":"s","size":100,"objects":[{)" + object_members + "}]");
}

}  // namespace

// Covers what comes before any operation's own fields: the JSON text, the id, the op, and unknown
// members. An error carries the id once the id itself has been read, so has_id turns true from the
// row with the missing op onwards, and is false again for text that is not valid JSON, even where
// "id":7 can be seen in it.
TEST(RequestEnvelope, MessagesAndIds) {
    // The limits are tried on both sides or just past them. 9223372036854775808 is one more than a
    // signed 64-bit integer holds. Brackets around nested_arrays(64) make 65 levels, which is
    // refused as too deep, while 64 levels parse and are refused only for not being an object.
    // Columns count from 1: the first NUL follows a request of 38 characters, hence column 39.
    expect_refusals({
        {"5", "a request must be a JSON object", false},
        {"[1,2]", "a request must be a JSON object", false},
        {"{}", "request: missing field \"id\"", false},
        {R"({"id":"7","op":"hello"})", "request: id: expected an integer, got string", false},
        {R"({"id":7.0,"op":"hello"})", "request: id: expected an integer, got a non-integer number", false},
        {R"({"id":9223372036854775808,"op":"hello"})", "request: id: integer out of range", false},
        // Past 64 bits the library reads an integer as floating point; written whole, it is still
        // an integer out of range, not a non-integer number.
        {R"({"id":18446744073709551616,"op":"hello"})", "request: id: integer out of range", false},
        {R"({"id":-9223372036854775809,"op":"hello"})", "request: id: integer out of range", false},
        {R"({"id":1e3,"op":"hello"})", "request: id: expected an integer, got a non-integer number", false},
        {R"({"id":7})", "request: missing field \"op\"", true},
        {R"({"id":7,"op":""})", "request: op: must not be empty", true},
        {R"({"id":7,"op":5})", "request: op: expected a string, got number", true},
        {R"({"id":7,"op":"hel\u0000lo"})", "request: op: must not hold a NUL character", true},
        {R"({"id":7,"op":"Hello"})", "request: unknown op \"Hello\"", true},
        // Members are checked in byte order of their names, whatever order they were sent in.
        {R"({"id":7,"op":"hello","zeta":1,"alpha":2})", "hello: unknown field \"alpha\"", true},
        {R"({"id":7,"op":"shutdown","Z":1})", "shutdown: unknown field \"Z\"", true},
        // An unknown member is found before a missing one.
        {req("cancel", R"("jobs":1)"), "cancel: unknown field \"jobs\"", true},
        {R"({"id":1e999,"op":"hello"})", "not valid JSON: number overflow parsing '1e999'", false},
        {"[" + nested_arrays(64) + "]", "not valid JSON: nesting deeper than 64 levels", false},
        {nested_arrays(64), "a request must be a JSON object", false},
        // A NUL byte would otherwise end the text, and whatever follows it would pass unread.
        {std::string(R"({"id":7,"op":"mesh.release","keys":[]})") + '\0' + " this is not JSON }}}",
         "not valid JSON: a NUL byte at column 39", false},
        {std::string(R"({"id":7,"op":"hel)") + '\0' + R"(lo"})", "not valid JSON: a NUL byte at column 18", false},
    });
}

// Pins the shape of syntax errors: a fixed "not valid JSON: " and then the JSON library's own
// description. The full text is checked once, so a library version that words it differently will
// show up here.
TEST(RequestEnvelope, ParseErrorTextIsTheLibrarysWithoutItsPrefix) {
    try {
        // The text is 8 characters long and stops after a comma, so the error is reported at
        // column 9, where the next member's name should begin.
        parse_request(R"({"id":1,)");
        // FAIL returns from the test, so if this line were accepted the loop further down would
        // not run.
        FAIL();
    } catch (const ProtocolError& e) {
        EXPECT_STREQ(e.what(), "not valid JSON: parse error at line 1, column 9: syntax error while parsing object key - "
                               "unexpected end of input; expected string literal");
        // The id 1 stands before the break, yet it is not reported: an id is taken only from text
        // that parsed as a whole.
        EXPECT_FALSE(e.has_id);
    }
    // Three ways to be invalid: text after a complete object, a comment inside one, and the byte
    // 0xFF, which never occurs in UTF-8. Only the start of each message is checked, leaving the
    // library's wording free.
    for (const char* line : {R"({"id":1,"op":"hello"} x)", R"({"id":1,/*c*/"op":"hello"})", "\xff"}) {
        SCOPED_TRACE(line);
        // The inner try looks at the message and the outer macro at the type. EXPECT_THROW alone
        // gives no access to the exception it caught.
        EXPECT_THROW(
            {
                try {
                    parse_request(line);
                } catch (const ProtocolError& e) {
                    // Searching backwards from position 0 can only match at the very start, so
                    // this is a test for a prefix.
                    EXPECT_EQ(std::string(e.what()).rfind("not valid JSON: ", 0), 0u) << e.what();
                    // Passes the same exception on. Without it EXPECT_THROW would report that
                    // nothing was thrown.
                    throw;
                }
            },
            ProtocolError);
    }
}

// Goes through the readers of single values, each with the wrong type, sign or range, using
// whichever operation has a suitable field. List elements are named by an index from 0, so a bad
// fifteenth matrix entry is matrix[14].
TEST(RequestFields, ReaderMessages) {
    // An integer too long for 64 bits is still judged by its sign first: for a size,
    // -99999999999999999999 is called negative and 99999999999999999999 out of range. The bake row
    // with an empty low also has empty outputs, which are refused too, so it shows that low is
    // checked earlier.
    expect_refusals({
        {req("cancel", R"("job":"4")"), "cancel: job: expected an integer, got string", true},
        {req("cancel", R"("job":-1.5)"), "cancel: job: expected an integer, got a non-integer number", true},
        {req("cancel"), "cancel: missing field \"job\"", true},
        {req("mesh.preview", R"("key":"k","section":"s","size":-3)"),
         "mesh.preview: size: expected a non-negative integer, got a negative integer", true},
        {req("mesh.preview", R"("key":"k","section":"s","size":-99999999999999999999)"),
         "mesh.preview: size: expected a non-negative integer, got a negative integer", true},
        {req("mesh.preview", R"("key":"k","section":"s","size":99999999999999999999)"),
         "mesh.preview: size: integer out of range", true},
        {req("cancel", R"("job":99999999999999999999)"), "cancel: job: integer out of range", true},
        {req("mesh.preview", R"("key":"k","section":"s","size":0)"), "mesh.preview: size: must be positive", true},
        {req("mesh.objects", R"("path":"a","progress":1)"), "mesh.objects: progress: expected true or false, got number",
         true},
        {req("mesh.objects", R"("path":null)"), "mesh.objects: path: expected a string, got null", true},
        {req("mesh.release", R"("keys":"a")"), "mesh.release: keys: expected a list of strings, got string", true},
        {req("mesh.release", R"("keys":["a",""])"), "mesh.release: keys[1]: must not be empty", true},
        {req("mesh.release", R"("keys":["a",{}])"), "mesh.release: keys[1]: expected a string, got object", true},
        {req("mesh.release", R"("keys":["a\u0000"])"), "mesh.release: keys[0]: must not hold a NUL character", true},
        {req("bake", R"("low":[],"high":["h"],"settings":[],"outputs":{})"), "bake: low: must not be empty", true},
        {req("rays.hit", R"("high":["h"],"count":1,"t_max":true)"),
         "rays.hit: t_max: expected a number, got boolean", true},
        {req("mesh.load_file", R"("key":"k","path":"p","matrix":[1,2,3])"),
         "mesh.load_file: matrix: expected a list of 16 numbers", true},
        {req("mesh.load_file", R"("key":"k","path":"p","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,"x",1])"),
         "mesh.load_file: matrix[14]: expected a number, got string", true},
        {req("bake", R"("low":["l"],"high":["h"],"settings":[],"outputs":[])"),
         "bake: outputs: expected an object, got array", true},
    });
}

// Every operation that takes mesh keys has a row here, so an operation added later with keys of
// its own needs one as well.
TEST(RequestOperations, KeysAreAtMost4096Bytes) {
    // One byte over the limit. The limit itself is tried at the end of the test.
    const std::string key(4097, 'k');
    // The long key comes second, after a good one, so the message has to name index 1. A check of
    // the first element alone would not pass.
    const std::string list = "[\"a\",\"" + key + "\"]";
    // The sizes match a count of 1, at 24 bytes a ray and 1 byte a hit, so that the key is the
    // only fault in the rays.hit row.
    const std::string sections = R"("rays":{"section":"r","size":24},"hits":{"section":"h","size":1})";
    // Some rows have a second fault, such as the empty objects of mesh.load_shm or the empty
    // outputs of bake. The answer about the key must win over it.
    expect_refusals({
        {req("mesh.load_file", R"("key":")" + key + R"(","path":"p")"), "mesh.load_file: key: must be at most 4096 bytes",
         true},
        {req("mesh.load_shm", R"("key":")" + key + R"(","section":"s","size":1,"objects":[])"),
         "mesh.load_shm: key: must be at most 4096 bytes", true},
        {req("mesh.load_process", R"("key":")" + key + R"(","pid":5,"objects":[])"),
         "mesh.load_process: key: must be at most 4096 bytes", true},
        {req("mesh.release", R"("keys":)" + list), "mesh.release: keys[1]: must be at most 4096 bytes", true},
        {req("mesh.preview", R"("key":")" + key + R"(","section":"s","size":4)"),
         "mesh.preview: key: must be at most 4096 bytes", true},
        {req("mesh.lod", R"("key":")" + key + "\""), "mesh.lod: key: must be at most 4096 bytes", true},
        {req("bake", R"("low":["l"],"high":)" + list + R"(,"settings":[],"outputs":{})"),
         "bake: high[1]: must be at most 4096 bytes", true},
        {req("meshmaps", R"("low":)" + list + R"(,"settings":[],"outputs":{"ao":"a.exr"})"),
         "meshmaps: low[1]: must be at most 4096 bytes", true},
        {req("transfer", R"("target":["t"],"source":)" + list + R"(,"settings":[])"),
         "transfer: source[1]: must be at most 4096 bytes", true},
        {req("rays.hit", R"("high":)" + list + R"(,"count":1,"t_max":1,)" + sections),
         "rays.hit: high[1]: must be at most 4096 bytes", true},
        {req("cage.check", R"("low":)" + list + R"(,"high":["h"])"), "cage.check: low[1]: must be at most 4096 bytes",
         true},
        {req("cage.fields", R"("low":["l"],"high":)" + list), "cage.fields: high[1]: must be at most 4096 bytes", true},
        {req("memory.estimate", R"("high":)" + list + R"(,"size":8,"maps":["ao"])"),
         "memory.estimate: high[1]: must be at most 4096 bytes", true},
    });
    // Exactly 4096 bytes are accepted and arrive uncut. If the payload held another type of
    // record, std::get would throw and fail the test.
    EXPECT_EQ(std::get<kr::service::LoadFile>(
                  parse_request(req("mesh.load_file", R"("key":")" + std::string(4096, 'k') + R"(","path":"p")")).payload)
                  .key.size(),
              4096u);
}

// Covers the three ways to load a mesh: from a file, from a shared section and from another
// process.
TEST(RequestOperations, MeshLoads) {
    // The repeated name in "b","a","b" is not next to its twin, so comparing neighbours in the
    // order sent would miss it. A pid of 4294967296 is 2 to the power 32, one past what 32 bits
    // hold, and must be refused instead of wrapping to 0. The row with VERTEX edits a copy of
    // kObject, which the other rows still need intact.
    expect_refusals({
        {req("mesh.load_file", R"("key":"k","path":"p","up":"y")"), "mesh.load_file: up: expected Y or Z", true},
        {req("mesh.load_file", R"("key":"k","path":"p","up":"Y","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1])"),
         "mesh.load_file: up: give up or matrix, not both", true},
        {req("mesh.load_file", R"("key":"k","path":"p","matrix":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,2])"),
         "mesh.load_file: matrix: the last row must be 0 0 0 1", true},
        {req("mesh.load_file", R"("key":"k","path":"p","objects":["b","a","b"])"),
         "mesh.load_file: objects: names must not repeat", true},
        {req("mesh.load_file", R"("key":"k","path":"p","objects":[])"), "mesh.load_file: objects: must not be empty",
         true},
        {req("mesh.load_file", R"("key":"k","path":"p","objects":[")" + std::string(1025, 'n') + "\"]"),
         "mesh.load_file: objects: names must be 1 to 1024 bytes", true},
        {req("mesh.load_file", R"("key":"k","path":"p","quads":"keep")"),
         "mesh.load_file: quads: expected split or reject", true},
        {req("mesh.load_file", R"("key":"k","path":"p","token":"t")"),
         "mesh.load_file: token: expected an integer, got string", true},
        {req("mesh.load_file", R"("key":"k")"), "mesh.load_file: missing field \"path\"", true},
        // uvs is read first of all.
        {req("mesh.load_file", R"("uvs":0)"), "mesh.load_file: uvs: expected true or false, got number", true},
        {req("mesh.load_process", R"("key":"k","pid":0,"objects":[])"), "mesh.load_process: pid: out of range", true},
        {req("mesh.load_process", R"("key":"k","pid":4294967296,"objects":[])"), "mesh.load_process: pid: out of range",
         true},
        {req("mesh.load_process", R"("key":"k","pid":5,"objects":{})"),
         "mesh.load_process: objects: expected a list of objects, got object", true},
        {req("mesh.load_shm", R"("key":"k","section":"s","size":1,"objects":[])"),
         "mesh.load_shm: objects: must not be empty", true},
        {req("mesh.load_shm", R"("key":"k","section":"s","size":1,"objects":[1])"),
         "mesh.load_shm: objects[0]: expected an object, got number", true},
        {shm(kObject + R"(,"material_index":{"at":0,"count":1})"),
         "mesh.load_shm: objects[0].material_index: needs \"materials\"", true},
        {shm(kObject + R"(,"materials":["a",3])"), "mesh.load_shm: objects[0].materials[1]: expected a string, got number",
         true},
        // An empty name is a slot without a material; a NUL is refused as in every other name.
        {shm(kObject + R"(,"materials":["","a\u0000"])"),
         "mesh.load_shm: objects[0].materials[1]: must not hold a NUL character", true},
        {shm(kObject + R"(,"materials":"a")"), "mesh.load_shm: objects[0].materials: expected a list of strings, got string",
         true},
        {shm(kObject + R"(,"uvs":{"at":0})"), "mesh.load_shm: missing field \"objects[0].uvs.count\"", true},
        {shm(kObject + R"(,"uvs":{"at":0,"count":1,"stride":2})"),
         "mesh.load_shm: unknown field \"objects[0].uvs.stride\"", true},
        {shm(kObject + R"(,"uvs":{"at":-4,"count":1})"),
         "mesh.load_shm: objects[0].uvs.at: expected a non-negative integer, got a negative integer", true},
        {shm(kObject + R"(,"uvs":[0,1])"), "mesh.load_shm: objects[0].uvs: expected an object, got array", true},
        {shm(kObject + R"(,"color":{"at":0,"count":1})"), "mesh.load_shm: unknown field \"objects[0].color\"", true},
        {shm(R"("name":"a","matrix":[1],"normal_matrix":[])"),
         "mesh.load_shm: objects[0].matrix: expected a list of 16 numbers", true},
        {shm(std::string(kObject).replace(kObject.find("POINT"), 5, "VERTEX")),
         "mesh.load_shm: objects[0].normals_domain: expected POINT, FACE or CORNER", true},
    });
}

// Covers the operations that run as jobs. Here an output may be a plain path, or an object with a
// path, a section or both; a section needs a size, and a size needs a section.
TEST(RequestOperations, Jobs) {
    // The three lists are valid and shared, so what a row adds to them holds the fault.
    // scene.prepare takes these same lists but no outputs.
    const std::string keys = R"("low":["l"],"high":["h"],"settings":[])";
    // The preview is checked before the rule that something must be written: with empty outputs
    // and a preview of width 0, the answer is about the width. The refused height, 2147483648, is
    // 2 to the power 31.
    expect_refusals({
        {req("scene.prepare", keys + R"(,"outputs":{})"), "scene.prepare: unknown field \"outputs\"", true},
        {req("bake", keys), "bake: missing field \"outputs\"", true},
        {req("bake", keys + R"(,"outputs":{"normal":{}})"), "bake: outputs.normal: needs a path, a section, or both", true},
        {req("bake", keys + R"(,"outputs":{"normal":3})"), "bake: outputs.normal: expected a path or an object, got number",
         true},
        {req("bake", keys + R"(,"outputs":{"normal":{"section":"s"}})"), "bake: missing field \"outputs.normal.size\"",
         true},
        {req("bake", keys + R"(,"outputs":{"normal":{"section":"s","size":0}})"),
         "bake: outputs.normal.size: must be positive", true},
        {req("bake", keys + R"(,"outputs":{"opacity":{"path":"p","size":4}})"), "bake: outputs.opacity.size: needs a section",
         true},
        {req("bake", keys + R"(,"outputs":{"normal":""})"), "bake: outputs.normal: must not be empty", true},
        {req("bake", keys + R"(,"outputs":{"height":"h.exr"})"), "bake: unknown field \"outputs.height\"", true},
        // A bake that writes nothing would do all its work for nothing; a preview alone is a result.
        {req("bake", keys + R"(,"outputs":{})"), "bake: outputs: needs at least one map", true},
        {req("bake", keys + R"(,"outputs":{},"preview":{"section":"p","width":0,"height":4})"),
         "bake: preview.width: out of range", true},
        {req("bake", keys + R"(,"outputs":{"normal":"n.exr"},"preview":{"section":"p","width":0,"height":4})"),
         "bake: preview.width: out of range", true},
        {req("bake", keys + R"(,"outputs":{"normal":"n.exr"},"preview":{"section":"p","width":4,"height":2147483648})"),
         "bake: preview.height: out of range", true},
        {req("bake", keys + R"(,"outputs":{"normal":"n.exr"},"preview":{"width":4,"height":4})"),
         "bake: missing field \"preview.section\"", true},
        {req("meshmaps", R"("low":["l"],"settings":[],"outputs":{})"), "meshmaps: outputs: needs at least one map", true},
        {req("meshmaps", R"("low":["l"],"settings":[],"outputs":{"normal":"n.exr"})"),
         "meshmaps: unknown field \"outputs.normal\"", true},
        {req("transfer", R"("target":["t"],"source":[],"settings":[])"), "transfer: source: must not be empty", true},
        {req("transfer", R"("target":["t"],"source":["s"])"), "transfer: missing field \"settings\"", true},
        {req("transfer", R"("low":["t"])"), "transfer: unknown field \"low\"", true},
    });
}

// Covers the limits of the queries and of memory.estimate, mostly with values just outside the
// range, such as 4294967297 where 4294967296 is allowed.
TEST(RequestOperations, QueriesAndMemory) {
    const std::string section = R"({"section":"s","size":8})";
    // Section sizes must equal the count times the element size. Two rays at 24 bytes need 48,
    // their hits at 1 byte need 2, three samples at 24 bytes need 72, and one sample hit needs 8.
    // For memory.estimate, giving both high and high_triangles and giving neither get the same
    // message.
    expect_refusals({
        {req("rays.hit", R"("high":["h"],"count":0,"t_max":1,"rays":{"section":"r","size":0},"hits":{"section":"h","size":0})"),
         "rays.hit: count: must be 1 to 268435456", true},
        {req("rays.hit", R"("high":["h"],"count":2,"t_max":0,"rays":{"section":"r","size":48},"hits":{"section":"h","size":2})"),
         "rays.hit: t_max: must be above 0 and at most 1e6", true},
        {req("rays.hit", R"("high":["h"],"count":2,"t_max":1,"rays":{"section":"r","size":24},"hits":{"section":"h","size":2})"),
         "rays.hit: rays: size must be 48", true},
        {req("rays.hit", R"("high":["h"],"count":2,"t_max":1,"rays":{"section":"r","size":48},"hits":{"size":2})"),
         "rays.hit: hits.size: needs a section", true},
        {req("rays.hit", R"("high":["h"],"count":2,"t_max":1,"rays":{"section":"r","size":48},"hits":{"section":"h","size":3})"),
         "rays.hit: hits: size must be 2", true},
        {req("cage.check", R"("low":["l"],"high":["h"],"front":-1,"outputs":{})"),
         "cage.check: front: must be between 0 and 1e6", true},
        {req("cage.check", R"("low":["l"],"high":["h"],"outputs":{"low_miss":"p","high_outside":)" + section + "}"),
         "cage.check: outputs.low_miss: needs a section and its size", true},
        {req("cage.check", R"("low":["l"],"high":["h"],"outputs":{"low_miss":)" + section + "}"),
         "cage.check: outputs.high_outside: needs a section and its size", true},
        {req("cage.check", R"("low":["l"],"high":["h"],"outputs":{"low_miss":{"section":"s","size":8,"path":"p"},"high_outside":)" + section + "}"),
         "cage.check: outputs.low_miss: needs a section and its size", true},
        {req("mesh.lod", R"("key":"k","size":8)"), "mesh.lod: missing field \"section\"", true},
        {req("mesh.lod", R"("key":"k","section":"s","size":0)"), "mesh.lod: section: needs a section and its size", true},
        {req("mesh.lod", R"("key":"k","target_tris":[])"), "mesh.lod: target_tris: must be a list of 1 to 4 counts", true},
        {req("mesh.lod", R"("key":"k","target_tris":[5,2147483649])"),
         "mesh.lod: target_tris: counts must be whole numbers from 1 to 2147483648", true},
        {req("mesh.lod", R"("key":"k","target_tris":[5.0])"),
         "mesh.lod: target_tris: counts must be whole numbers from 1 to 2147483648", true},
        {req("mesh.lod", R"("key":"k","max_error":1.5)"), "mesh.lod: max_error: must be above 0 and at most 1", true},
        {req("cage.fields", R"("low":["l"],"high":["h"],"max_distance":0,"outputs":{})"),
         "cage.fields: max_distance: must be above 0 and at most 1e6", true},
        {req("cage.fields", R"("low":["l"],"high":["h"],"samples":{"section":"s","size":24,"count":3},"outputs":{})"),
         "cage.fields: samples.size: must be 72", true},
        {req("cage.fields", R"("low":["l"],"high":["h"],"samples":{"section":"s","size":0,"count":0},"outputs":{})"),
         "cage.fields: samples.count: must be 1 to 67108864", true},
        {req("cage.fields", R"("low":["l"],"high":["h"],"outputs":{"high_offset":)" + section + R"(,"low_hits":)" + section +
                                R"(,"sample_hits":)" + section + "}"),
         "cage.fields: outputs.sample_hits: needs samples", true},
        {req("cage.fields", R"("low":["l"],"high":["h"],"samples":{"section":"s","size":24,"count":1},"outputs":{"high_offset":)" +
                                section + R"(,"low_hits":)" + section + R"(,"sample_hits":{"section":"x","size":4}})"),
         "cage.fields: outputs.sample_hits: size must be 8", true},
        {req("memory.trim", R"("caches":"no")"), "memory.trim: caches: expected true or false, got string", true},
        {req("memory.estimate", R"("size":64,"maps":["ao"])"),
         "memory.estimate: high: give high keys or high_triangles, not both", true},
        {req("memory.estimate", R"("high":["h"],"high_triangles":5,"size":64,"maps":["ao"])"),
         "memory.estimate: high: give high keys or high_triangles, not both", true},
        {req("memory.estimate", R"("high_triangles":4294967297,"size":64,"maps":["ao"])"),
         "memory.estimate: high_triangles: at most 4294967296", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"height":0,"maps":["ao"])"),
         "memory.estimate: size: size and height must be 1 to 65536", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"antialias":3,"maps":["ao"])"),
         "memory.estimate: antialias: expected 1, 2, 4 or 8", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64)"), "memory.estimate: missing field \"maps\"", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"maps":["ao","glow"])"),
         "memory.estimate: maps: unknown map \"glow\"", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"maps":["ao"],"backend":"auto")"),
         "memory.estimate: backend: expected cpu or gpu", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"transfer":{"texel_bytes":[]})"),
         "memory.estimate: texel_bytes: must be a list of 1 to 64 sizes", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"transfer":{"texel_bytes":[4,65]})"),
         "memory.estimate: texel_bytes: sizes must be whole numbers from 1 to 64", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"transfer":{"texel_bytes":[4],"texture_bytes":1099511627777})"),
         "memory.estimate: texture_bytes: at most 1 TiB", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"transfer":{"texel_bytes":[4],"texture_bytes":"x"})"),
         "memory.estimate: transfer.texture_bytes: expected a non-negative integer, got string", true},
        {req("memory.estimate", R"("high_triangles":5,"size":64,"transfer":{})"),
         "memory.estimate: missing field \"transfer.texel_bytes\"", true},
    });
}

// Every query output is a section and its size, and the same mistake gets the same answer
// whichever query makes it.
TEST(RequestOperations, QueryOutputsShareOneRule) {
    // A request that is valid but for a gap where one output belongs. The path is written as
    // messages show it, with dots, and its last part is the member's name in the JSON.
    struct Output {
        std::string op, path;
        std::string members;  // the request, with @ where the output under test goes
        std::string lead, trail;  // around the output's member at @
    };
    const std::string section = R"({"section":"s","size":8})";
    // A size of 8 is right for the hits, since the count is 8, and the rays are 8 times 24, or 192
    // bytes. Lead and trail hold the comma on the side where a neighbour stands, so the request
    // remains valid JSON when the output is left out together with its comma.
    const Output outputs[] = {
        {"rays.hit", "hits", R"("high":["h"],"count":8,"t_max":1,"rays":{"section":"r","size":192}@)", ",", ""},
        {"cage.check", "outputs.low_miss", R"("low":["l"],"high":["h"],"outputs":{@"high_outside":)" + section + "}",
         "", ","},
        {"cage.fields", "outputs.low_hits", R"("low":["l"],"high":["h"],"outputs":{"high_offset":)" + section + "@}",
         ",", ""},
    };
    struct Mistake {
        std::string value;  // empty: the output is left out
        std::string at;     // where the fault is, after the output's path
        // Either the end of the message, starting with its colon, or one of the words "missing"
        // and "unknown". Those two select a form in which the path is quoted after the
        // description.
        std::string message;
    };
    // A path is refused here in every form, though the jobs' outputs accept one. A size without a
    // section is reported at the size, even when a path stands beside it.
    const Mistake mistakes[] = {
        {R"("out.bin")", "", ": needs a section and its size"},
        {R"({"path":"out.bin"})", "", ": needs a section and its size"},
        {R"({"section":"s","size":8,"path":"out.bin"})", "", ": needs a section and its size"},
        {"", "", ": needs a section and its size"},
        {R"({"size":8})", ".size", ": needs a section"},
        {R"({"path":"out.bin","size":8})", ".size", ": needs a section"},
        {R"({"section":"s","size":0})", ".size", ": must be positive"},
        {R"({"section":"s"})", ".size", "missing"},
        {R"({"section":"s","size":8,"bytes":8})", ".bytes", "unknown"},
    };
    // Every mistake is tried on every output, 3 times 9 or 27 rows, so a query that handles its
    // outputs in its own way shows up as a differing message.
    std::vector<Refusal> rows;
    for (const Output& o : outputs) {
        // For "outputs.low_miss" this gives "low_miss". "hits" has no dot: rfind then returns
        // npos, adding 1 wraps it to 0, and the whole path is taken.
        const std::string name = o.path.substr(o.path.rfind('.') + 1);
        for (const Mistake& m : mistakes) {
            // A copy, because the next mistake needs the text with its @ still in place.
            std::string members = o.members;
            // For the hits and {"size":8} this is ,"hits":{"size":8}. An empty value drops the
            // commas along with the member.
            const std::string member = m.value.empty() ? "" : o.lead + "\"" + name + "\":" + m.value + o.trail;
            // Each request must contain an @. Without one, find returns npos and replace throws
            // std::out_of_range.
            members.replace(members.find('@'), 1, member);
            const std::string at = o.path + m.at;
            // With ".size" on cage.check, "missing" becomes cage.check: missing field
            // "outputs.low_miss.size", while an ordinary ending gives cage.check:
            // outputs.low_miss.size: must be positive.
            const std::string message = m.message == "missing"   ? o.op + ": missing field \"" + at + "\""
                                        : m.message == "unknown" ? o.op + ": unknown field \"" + at + "\""
                                                                 : o.op + ": " + at + m.message;
            rows.push_back({req(o.op, members), message, true});
        }
    }
    expect_refusals(rows);
}

// The counterpart to the refusals: reads the records back to check defaults, absent members and
// values the parser changes on the way.
TEST(RequestOperations, AcceptedRecords) {
    const auto load = std::get<kr::service::LoadFile>(
        parse_request(req("mesh.load_file", R"("key":"k","path":"p","up":"Y","objects":["b","a"],"token":-3)")).payload);
    // An ASSERT, because the next lines dereference the optional and must not run when it is
    // empty.
    ASSERT_TRUE(load.matrix.has_value());
    // Read row by row, entries 6 and 9 make the new y equal to -z and the new z equal to y, so the
    // point (0, 1, 0) goes to (0, 0, 1): Y up becomes Z up.
    EXPECT_EQ((*load.matrix)[6], -1.0);
    EXPECT_EQ((*load.matrix)[9], 1.0);
    // The names were sent as "b","a" and come back sorted, so code using the record cannot rely on
    // the order of the request.
    EXPECT_EQ(*load.objects, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(load.token, -3);
    // Not given in the request, so this is the default.
    EXPECT_EQ(load.quads, "split");
    // Z up needs no turning and leaves the matrix empty, not set to an identity.
    EXPECT_FALSE(std::get<kr::service::LoadFile>(parse_request(req("mesh.load_file", R"("key":"k","path":"p","up":"Z")")).payload)
                     .matrix.has_value());

    // Releasing no keys is a valid request, unlike an empty low or source list in a job.
    const auto release = std::get<kr::service::MeshRelease>(parse_request(req("mesh.release", R"("keys":[])")).payload);
    EXPECT_TRUE(release.keys.empty());

    const auto bake = std::get<kr::service::Job>(parse_request(
        req("bake", R"("low":["l"],"high":["h"],"settings":["--size","64"],"outputs":{"opacity":"o.exr"})")).payload);
    // An output that was not asked for is marked as not present, so code must test that flag
    // before using its path or section.
    EXPECT_FALSE(bake.normal.present);
    EXPECT_EQ(bake.opacity.path, "o.exr");
    EXPECT_EQ(bake.settings.size(), 2u);
    // The interactive preview: no map, only the preview's section.
    const auto preview_only = std::get<kr::service::Job>(parse_request(
        req("bake", R"("low":["l"],"high":["h"],"settings":[],"outputs":{},"preview":{"section":"p","width":4,"height":2})"))
                                                             .payload);
    EXPECT_FALSE(preview_only.normal.present);
    EXPECT_FALSE(preview_only.opacity.present);
    EXPECT_TRUE(preview_only.preview.present);
    EXPECT_EQ(preview_only.preview.section, "p");
    EXPECT_EQ(preview_only.preview.height, 2u);

    // An empty high list is accepted for meshmaps, and one output may name both a section and a
    // file.
    const auto maps = std::get<kr::service::Job>(parse_request(req(
        "meshmaps", R"("low":["l"],"high":[],"settings":[],"outputs":{"ao":{"section":"s","size":16,"path":"a.exr"}})")).payload);
    // Fixes the place of "ao" in the array at index 1. Reordering the maps would break whatever
    // finds them by index.
    EXPECT_TRUE(maps.maps[1].present);
    EXPECT_EQ(maps.maps[1].section, "s");
    EXPECT_EQ(maps.maps[1].path, "a.exr");
    EXPECT_FALSE(maps.maps[0].present);

    // Takes a copy of the object. A reference would point into the parsed request, a temporary
    // that is gone at the end of this statement.
    const auto object = std::get<kr::service::LoadShm>(parse_request(shm(kObject)).payload).objects.at(0);
    EXPECT_EQ(object.corner_verts.at, 36u);
    EXPECT_FALSE(object.uvs.has_value());

    const auto estimate = std::get<kr::service::MemoryEstimate>(
        parse_request(req("memory.estimate", R"("high_triangles":5,"size":64,"transfer":{"texel_bytes":[4,8]},"backend":"gpu")"))
            .payload);
    // No height was sent, so it takes the value of size.
    EXPECT_EQ(estimate.height, 64u);
    EXPECT_TRUE(estimate.gpu);
    // With a transfer given, maps may be left out. Without either, the request is refused for the
    // missing maps.
    EXPECT_TRUE(estimate.maps.empty());
    EXPECT_EQ(estimate.transfer->texel_bytes, (std::vector<uint64_t>{4, 8}));

    // A number too large for an integer still reaches a number reader as its nearest double.
    const auto rays = std::get<kr::service::RaysHit>(parse_request(req(
        "rays.hit", R"("high":["h"],"count":1,"t_max":1e6,"rays":{"section":"r","size":24},"hits":{"section":"h","size":1})")).payload);
    // This is the largest t_max allowed, so the upper limit is inclusive. Comparing for equality
    // is sound because a double holds 1000000 exactly.
    EXPECT_EQ(rays.t_max, 1e6);

    // The id may be negative and may come after the op.
    EXPECT_EQ(parse_request(R"({"op":"hello","id":-12})").id, -12);
}
