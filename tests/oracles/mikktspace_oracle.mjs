// Runs the npm package "mikktspace" (a WebAssembly build of the MikkTSpace reference) on an
// un-indexed triangle soup, for korrin's tangent-space tests.
//   node mikktspace_oracle.mjs <input> <output>
// input: one or more meshes, each a u32 triangle count n, then float32 positions[9n],
// normals[9n], texcoords[6n]; output: for each mesh in turn, float32 tangents[12n] (x, y, z and
// sign per triangle corner). All little-endian.
import { createRequire } from 'node:module';
import { readFileSync, writeFileSync } from 'node:fs';

const require = createRequire(import.meta.url);
const { generateTangents } = require('mikktspace');

const [input, output] = process.argv.slice(2);
if (!input || !output) {
  console.error('usage: node mikktspace_oracle.mjs <input> <output>');
  process.exit(2);
}
const bytes = readFileSync(input);
const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
const floats = (offset, count) => {
  const out = new Float32Array(count);
  for (let i = 0; i < count; i++) out[i] = view.getFloat32(offset + i * 4, true);
  return out;
};
// Each mesh is a separate generateTangents call: the library's results depend on the whole
// mesh, so meshes are never merged.
const results = [];
let offset = 0;
while (offset < bytes.byteLength) {
  const n = offset + 4 <= bytes.byteLength ? view.getUint32(offset, true) : -1;
  if (n < 0 || offset + 4 + n * 96 > bytes.byteLength) {
    console.error(`mikktspace_oracle: ${input} ends inside a mesh at byte ${offset}`);
    process.exit(1);
  }
  const position = floats(offset + 4, 9 * n);
  const normal = floats(offset + 4 + 36 * n, 9 * n);
  const texcoord = floats(offset + 4 + 72 * n, 6 * n);
  const tangents = generateTangents(position, normal, texcoord);
  if (tangents.length !== 12 * n) {
    console.error(`mikktspace_oracle: got ${tangents.length} values for ${n} triangles`);
    process.exit(1);
  }
  results.push(tangents);
  offset += 4 + n * 96;
}
const total = results.reduce((sum, t) => sum + t.length, 0);
const out = Buffer.alloc(total * 4);
let at = 0;
for (const tangents of results)
  for (let i = 0; i < tangents.length; i++, at += 4) out.writeFloatLE(tangents[i], at);
writeFileSync(output, out);
