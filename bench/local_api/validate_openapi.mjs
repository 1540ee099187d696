// Validates a saved /openapi.json (doc.json in the working directory) with
// @seriousme/openapi-schema-validator and checks every contract example against its schema
// (ajv 2020). Install both with npm in the working directory first.
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv from "ajv/dist/2020.js";
import fs from "fs";
const doc = JSON.parse(fs.readFileSync("doc.json", "utf8"));
const v = new Validator();
const res = await v.validate(doc);
console.log("structural valid:", res.valid, res.valid ? "" : JSON.stringify(res.errors).slice(0, 500), "version", v.version);
const ajv = new Ajv({ strict: false });
let n = 0, bad = 0;
for (const [path, item] of Object.entries(doc.paths)) {
  const c = item.post.requestBody?.content?.["application/json"];
  if (!c) continue;
  n++;
  const ok = ajv.validate(c.schema, c.example);
  if (!ok) { bad++; console.log("example fails", path, JSON.stringify(ajv.errors)); }
}
console.log(`examples: ${n} checked, ${bad} failed`);
