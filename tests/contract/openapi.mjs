// The REST document (src/web/static/swagger/openapi.yaml) as a checker of
// answers: which operation a request is, which response the document gives
// for its status, and whether the answer's body fits that response's schema.
//
// The document is OpenAPI 3.0, whose schemas are JSON Schema with a few
// changes; they are turned into JSON Schema (draft 7) for Ajv here:
//   - `nullable: true` adds null to the types its own `type` names, and
//     to nothing else (OpenAPI 3.0.3): beside an `allOf` or a reference
//     alone it admits no null, as validators of the document read it;
//   - every object schema that lists its properties and says nothing of
//     others admits no others, so a member the document does not name fails
//     the check as a missing one does (answers are the document's, not more);
//   - `#/components/schemas/X` references resolve within the document;
//   - `exclusiveMinimum: true` (and Maximum) beside `minimum` is the bound
//     itself, as draft 7 writes it.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Ajv from 'ajv';
import YAML from 'yaml';

const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '../..');
export const documentPath = path.join(sourceRoot, 'src/web/static/swagger/openapi.yaml');

export const METHODS = ['get', 'put', 'post', 'delete', 'patch', 'head', 'options'];

// RFC 3339 date-time, as the node writes it (fraction trimmed, Z or offset).
const dateTime = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

export function toJSONSchema(schema) {
  if (Array.isArray(schema)) return schema.map(toJSONSchema);
  if (!schema || typeof schema !== 'object') return schema;
  if (typeof schema.$ref === 'string') {
    const m = /^#\/components\/schemas\/(.+)$/.exec(schema.$ref);
    if (!m) throw new Error(`unsupported reference ${schema.$ref}`);
    return { $ref: `doc#/definitions/${m[1]}` };
  }
  const out = {};
  for (const [k, v] of Object.entries(schema)) {
    if (k === 'nullable' || k === 'example' || k === 'discriminator' || k === 'xml' || k === 'externalDocs') continue;
    if (k === 'properties') {
      out[k] = Object.fromEntries(Object.entries(v).map(([name, s]) => [name, toJSONSchema(s)]));
    } else if (k === 'additionalProperties' && typeof v === 'object') {
      out[k] = toJSONSchema(v);
    } else if (['items', 'not', 'allOf', 'anyOf', 'oneOf'].includes(k)) {
      out[k] = toJSONSchema(v);
    } else {
      out[k] = v;
    }
  }
  for (const [flag, bound] of [['exclusiveMinimum', 'minimum'], ['exclusiveMaximum', 'maximum']]) {
    if (typeof out[flag] !== 'boolean') continue;
    if (out[flag]) {
      out[flag] = out[bound];
      delete out[bound];
    } else {
      delete out[flag];
    }
  }
  if (out.properties && out.additionalProperties === undefined) out.additionalProperties = false;
  if (schema.nullable === true && typeof out.type === 'string') {
    // The other keywords still apply to a null (an enum, an allOf).
    out.type = [out.type, 'null'];
  }
  return out;
}

export class Contract {
  constructor(file = documentPath) {
    this.doc = YAML.parse(fs.readFileSync(file, 'utf8'));
    this.ajv = new Ajv({ strict: false, allErrors: true });
    this.ajv.addFormat('date-time', dateTime);
    const definitions = Object.fromEntries(Object.entries(this.doc.components.schemas).map(([name, sch]) => [name, toJSONSchema(sch)]));
    this.ajv.addSchema({ $id: 'doc', definitions });
    this.validators = new Map();
    // Every documented operation, "METHOD /path/{param}".
    this.operations = [];
    for (const [p, item] of Object.entries(this.doc.paths)) {
      for (const m of METHODS) if (item[m]) this.operations.push(`${m.toUpperCase()} ${p}`);
    }
    // Templates with more fixed segments first: a fixed segment beats a
    // parameter, as in the router.
    this.templates = Object.keys(this.doc.paths).map((p) => {
      const segs = p.split('/').filter(Boolean);
      return { path: p, segs, fixed: segs.filter((s) => !s.startsWith('{')).length };
    }).sort((a, b) => b.fixed - a.fixed);
  }

  // The template of a concrete path, or null.
  template(concretePath) {
    const segs = concretePath.split('?')[0].split('/').filter(Boolean);
    const candidates = this.templates.filter((t) => t.segs.length === segs.length &&
      t.segs.every((s, i) => s.startsWith('{') || s === decodeURIComponent(segs[i])));
    // Among the matches, the one whose fixed segments come earliest (as the
    // router walks the segments from the left).
    candidates.sort((a, b) => {
      for (let i = 0; i < segs.length; i++) {
        const fa = !a.segs[i].startsWith('{');
        const fb = !b.segs[i].startsWith('{');
        if (fa !== fb) return fa ? -1 : 1;
      }
      return 0;
    });
    return candidates.length ? candidates[0].path : null;
  }

  operation(method, template) {
    const item = this.doc.paths[template];
    return item ? item[method.toLowerCase()] : undefined;
  }

  resolve(obj) {
    let o = obj;
    while (o && o.$ref) {
      const parts = o.$ref.replace(/^#\//, '').split('/');
      o = parts.reduce((acc, k) => acc?.[k], this.doc);
      if (!o) throw new Error(`unresolved reference ${obj.$ref}`);
    }
    return o;
  }

  validator(key, schema) {
    if (!this.validators.has(key)) this.validators.set(key, this.ajv.compile(toJSONSchema(schema)));
    return this.validators.get(key);
  }

  // The problems of a request body against the operation's request schema
  // (empty when it fits).
  checkRequest(method, template, body) {
    const op = this.operation(method, template);
    const media = op?.requestBody && this.resolve(op.requestBody).content?.['application/json'];
    if (!media) return [`${method} ${template} documents no JSON request body`];
    const v = this.validator(`req ${method} ${template}`, media.schema);
    return v(body) ? [] : v.errors.map((e) => `${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`);
  }

  // The problems of an answer ({ status, headers, body }) to METHOD on the
  // template against the document (empty when it fits).
  checkAnswer(method, template, answer) {
    const op = this.operation(method, template);
    if (!op) return [`${method} ${template} is not documented`];
    const raw = op.responses[String(answer.status)] ?? op.responses.default;
    if (!raw) return [`status ${answer.status} is not documented for ${method} ${template} (body ${answer.body.slice(0, 200)})`];
    const response = this.resolve(raw);
    const problems = [];
    for (const [name, h] of Object.entries(response.headers ?? {})) {
      if (this.resolve(h).required && answer.headers[name.toLowerCase()] === undefined) problems.push(`header ${name} is missing`);
    }
    if (!response.content) {
      if (answer.body.length) problems.push(`a body where the document has none: ${answer.body.slice(0, 200)}`);
      return problems;
    }
    const type = String(answer.headers['content-type'] ?? '').split(';')[0].trim();
    const media = response.content[type];
    if (!media) return [...problems, `content type "${type}" is not documented for ${answer.status} (${Object.keys(response.content).join(', ')})`];
    let value = answer.body;
    if (type === 'application/json') {
      try {
        value = JSON.parse(answer.body);
      } catch (e) {
        return [...problems, `the body is not JSON: ${e.message}`];
      }
    }
    if (media.schema) {
      const v = this.validator(`res ${method} ${template} ${answer.status} ${type}`, media.schema);
      if (!v(value)) problems.push(...v.errors.map((e) => `${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`));
    }
    return problems;
  }
}

// The REST routes the handlers register, read from their route tables
// ("METHOD /api/v1/path/{param}"), so a route added to a table without the
// document fails the check.
export function servedRoutes() {
  const routes = new Set(['GET /health']);
  const dir = path.join(sourceRoot, 'src/api/handlers');
  for (const file of fs.readdirSync(dir).filter((f) => f.endsWith('.cpp'))) {
    const text = fs.readFileSync(path.join(dir, file), 'utf8');
    for (const m of text.matchAll(/\{"(GET|POST|PUT|DELETE|PATCH)",\s*"(\/[^"]*)"/g)) {
      routes.add(`${m[1]} /api/v1${m[2].replace(/:([A-Za-z_]+)/g, '{$1}')}`);
    }
    for (const m of text.matchAll(/router\.(Get|Post|Put|Delete)\("(\/api\/[^"]*)"/g)) {
      routes.add(`${m[1].toUpperCase()} ${m[2].replace(/:([A-Za-z_]+)/g, '{$1}')}`);
    }
  }
  return [...routes].sort();
}
