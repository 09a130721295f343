// Prints ajv's verdict (JSON Schema 2020-12) on every instance of the file that inputschemas_cases
// wrote, one line per instance: "<id>\t<tool>\t<name>\tvalid|invalid".
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";

const { schemas, cases } = JSON.parse(readFileSync(process.argv[2], "utf8"));
// strict: false lets the schemas use annotations and if/then without a type beside them; patterns
// are compiled with the "u" flag (ajv's default).
const ajv = new Ajv2020({ strict: false, allErrors: false });
const validators = {};
for (const [tool, schema] of Object.entries(schemas)) validators[tool] = ajv.compile(schema);
const lines = [];
for (const c of cases) {
  const valid = validators[c.tool](c.instance);
  lines.push(`${c.id}\t${c.tool}\t${c.name}\t${valid ? "valid" : "invalid"}`);
}
process.stdout.write(lines.join("\n") + "\n");
