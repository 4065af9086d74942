// Prints as one JSON object, keyed by name (io.k8s.api.apps.v1.Deployment,
// ...), every JSON schema of a Kubernetes API object that kubernetes-models
// and @kubernetes-models/apimachinery ship, as npm ci installed them beside
// this file. Each schema module hands its schema to the validate package's
// register(), which is taken here in place of that package: no validator of
// theirs runs, only the schemas are read.
"use strict";
const fs = require("fs");
const Module = require("module");
const path = require("path");

const schemas = {};
const load = Module._load;
Module._load = function (request, ...rest) {
  if (request === "@kubernetes-models/validate") {
    return { register: (name, schema) => (schemas[name] = schema) };
  }
  return load.call(this, request, ...rest);
};

const root = process.argv[2] || path.join(__dirname, "node_modules");
for (const library of ["kubernetes-models", "@kubernetes-models/apimachinery"]) {
  const folder = path.join(root, library, "_schemas");
  for (const file of fs.readdirSync(folder).filter((name) => name.endsWith(".js"))) {
    require(path.join(folder, file)).addSchema();
  }
}
process.stdout.write(JSON.stringify(schemas));
