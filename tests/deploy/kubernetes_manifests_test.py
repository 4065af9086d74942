#!/usr/bin/env python3
"""The Kubernetes example, without a cluster: the manifests that
deploy/kubernetes/stations makes for lists of stations are parsed
(python3-yaml); every object is checked against the Kubernetes API's schema
of its kind (Kubernetes 1.27.1, from kubernetes-models 4.3.1, which npm ci
installs into BUILD from the committed package-lock.json with its integrity
hashes), with unknown fields refused as kubectl --validate=strict refuses
them; and every station's objects are checked against what the image itself
sets and reads (the Containerfile, scripts/image's tag, the unit's stop
time-out) and what brenlo-status needs to call a station recording.

Usage: kubernetes_manifests_test.py REPO BUILD
"""

import copy
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
import unittest

import jsonschema
import yaml

REPO = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else ".").resolve()
BUILD = pathlib.Path(sys.argv.pop(1) if len(sys.argv) > 1 else "build/kubernetes-schema").resolve()
STATIONS = REPO / "deploy/kubernetes/stations"
SCHEMA_PROJECT = REPO / "tests/deploy/kubernetes-schema"
PINNED_MODELS = "4.3.1"
# brenlo-status calls a station late once its newest segment is a segment
# length plus this old.
LATE_AFTER_SECONDS = 60


def image_settings():
    """What the Containerfile and scripts/image give the image."""
    lines = (REPO / "Containerfile").read_text().splitlines()
    settings = {"env": {}}
    for line in lines:
        word, _, rest = line.partition(" ")
        if word in ("USER", "WORKDIR", "VOLUME", "STOPSIGNAL"):
            settings[word.lower()] = rest.strip()
        elif word == "ENV":
            key, _, value = rest.partition("=")
            settings["env"][key] = value
        elif word == "ENTRYPOINT":
            settings["entrypoint"] = yaml.safe_load(rest)
    # The variables that the entry point demands (${NAME:?...}).
    settings["reads"] = set(re.findall(r"\$\{(\w+):\?", " ".join(settings["entrypoint"])))
    settings["tag"] = re.search(r"^image=(\S+)$", (REPO / "scripts/image").read_text(), re.M).group(1)
    unit = (REPO / "packaging/brenlo@.service").read_text()
    minutes = re.search(r"^TimeoutStopSec=(\d+)min$", unit, re.M).group(1)
    settings["stop_timeout"] = int(minutes) * 60
    return settings


def segment_buffer_bytes(seconds):
    return math.ceil(seconds * 44100 / 1152) * 1152 * 2


def mebibytes(quantity):
    match = re.fullmatch(r"(\d+)Mi", quantity)
    return int(match.group(1))


def run_stations(text, *options):
    return subprocess.run(
        [sys.executable, str(STATIONS), *options, "-"],
        input=text,
        capture_output=True,
        text=True,
        timeout=30,
    )


def objects_by_station(text, *options):
    result = run_stations(text, *options)
    if result.returncode != 0:
        raise AssertionError(f"stations failed: {result.stderr}")
    stations = {}
    for document in yaml.safe_load_all(result.stdout):
        name = document["metadata"]["labels"]["app.kubernetes.io/instance"]
        kinds = stations.setdefault(name, {})
        if document["kind"] in kinds:
            raise AssertionError(f"two {document['kind']} objects for {name}")
        kinds[document["kind"]] = document
    return stations


def install_schemas():
    """npm ci of the pinned schemas into BUILD; returns them by name."""
    if BUILD.exists():
        shutil.rmtree(BUILD)
    BUILD.mkdir(parents=True)
    for name in ("package.json", "package-lock.json", "schemas.cjs"):
        shutil.copy(SCHEMA_PROJECT / name, BUILD / name)
    environment = {"HOME": os.environ.get("HOME", str(BUILD)), "PATH": os.environ["PATH"], "LC_ALL": "C"}
    subprocess.run(
        ["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund", "--loglevel=error"],
        cwd=BUILD,
        env=environment,
        check=True,
        timeout=240,
    )
    installed = json.loads((BUILD / "node_modules/kubernetes-models/package.json").read_text())
    if installed["version"] != PINNED_MODELS:
        raise AssertionError(f"npm ci installed kubernetes-models {installed['version']}, not {PINNED_MODELS}")
    result = subprocess.run(
        ["node", str(BUILD / "schemas.cjs")], env=environment, capture_output=True, check=True, timeout=60
    )
    return json.loads(result.stdout)


def strict(schema):
    """Refuses fields that an object's schema does not name, as the API server
    does under strict field validation; maps (labels, a ConfigMap's data) say
    what they take and keep it."""
    if not isinstance(schema, dict):
        return
    if "properties" in schema and "additionalProperties" not in schema:
        schema["additionalProperties"] = False
    for value in schema.get("properties", {}).values():
        strict(value)
    for keyword in ("items", "additionalProperties", "not"):
        strict(schema.get(keyword))
    for keyword in ("oneOf", "anyOf", "allOf"):
        for branch in schema.get(keyword, []):
            strict(branch)


class Schemas:
    """The Kubernetes API's schemas, strict, and a validator for each kind."""

    def __init__(self, schemas):
        for schema in schemas.values():
            strict(schema)
        self.schemas = schemas

    def of(self, document):
        """The name of the one schema for the document's apiVersion and kind."""
        names = [
            name
            for name, schema in self.schemas.items()
            if schema.get("properties", {}).get("apiVersion", {}).get("enum") == [document.get("apiVersion")]
            and schema["properties"].get("kind", {}).get("enum") == [document.get("kind")]
        ]
        if len(names) != 1:
            raise AssertionError(f"{len(names)} schemas for {document.get('apiVersion')} {document.get('kind')}")
        return names[0]

    def problems(self, document):
        """What the schema of the document's kind finds wrong with it, one line
        each, down to the innermost cause."""
        schema = self.schemas[self.of(document)]
        resolver = jsonschema.RefResolver("", schema, store=self.schemas)
        validator = jsonschema.Draft7Validator(schema, resolver=resolver)
        return sorted(line for error in validator.iter_errors(document) for line in innermost(error))


def innermost(error):
    # An optional field is "this object or null": that it is not null says nothing.
    if error.validator == "type" and error.validator_value == "null":
        return []
    if not error.context:
        return [f"{'.'.join(str(part) for part in error.absolute_path)}: {error.message}"]
    return [line for cause in error.context for line in innermost(cause)]


def documents(text, *options):
    result = run_stations(text, *options)
    if result.returncode != 0:
        raise AssertionError(f"stations failed: {result.stderr}")
    return list(yaml.safe_load_all(result.stdout))


class KubernetesSchema(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.schemas = Schemas(install_schemas())

    def test_every_object_is_valid_for_its_kind(self):
        for case, text in StationManifests.LISTS.items():
            for document in documents(text, "--image", "registry.example.org/brenlo:0.1.0", "--storage", "1Ti"):
                with self.subTest(case=case, kind=document["kind"], name=document["metadata"]["name"]):
                    self.assertEqual([], self.schemas.problems(document))

    def test_the_kinds_are_the_apis_own(self):
        kinds = {document["kind"]: self.schemas.of(document) for document in documents("one http://h/x 60\n")}
        self.assertEqual(
            {
                "ConfigMap": "io.k8s.api.core.v1.ConfigMap",
                "PersistentVolumeClaim": "io.k8s.api.core.v1.PersistentVolumeClaim",
                "Deployment": "io.k8s.api.apps.v1.Deployment",
            },
            kinds,
        )

    # A field misspelt, or given a value of the wrong kind, in a copy of one
    # station's objects: where, the field's name or the wrong value, and the
    # word the check must say of it.
    MISTAKES = [
        ("ConfigMap", ["metadata", "labels"], "label", "'label' was unexpected"),
        ("ConfigMap", ["data"], "date", "'date' was unexpected"),
        ("PersistentVolumeClaim", ["spec", "accessModes"], "accessMode", "'accessMode' was unexpected"),
        ("Deployment", ["spec", "strategy"], "stratagy", "'stratagy' was unexpected"),
        ("Deployment", ["spec", "template", "spec", "terminationGracePeriodSeconds"], "terminationGracePeriod",
         "'terminationGracePeriod' was unexpected"),
        ("Deployment", ["spec", "template", "spec", "securityContext", "runAsNonRoot"], "runAsNonroot",
         "'runAsNonroot' was unexpected"),
        ("Deployment", ["spec", "template", "spec", "containers", 0, "securityContext", "readOnlyRootFilesystem"],
         "readonlyRootFilesystem", "'readonlyRootFilesystem' was unexpected"),
        ("Deployment", ["spec", "template", "spec", "containers", 0, "livenessProbe", "periodSeconds"],
         "periodSecond", "'periodSecond' was unexpected"),
        ("Deployment", ["spec", "template", "spec", "volumes", 1, "emptyDir"], "emptydir",
         "'emptydir' was unexpected"),
    ]
    WRONG_VALUES = [
        ("Deployment", ["spec", "replicas"], "1", "'1' is not of type 'integer'"),
        ("Deployment", ["spec", "strategy", "type"], "recreate", "'recreate' is not one of"),
        ("Deployment", ["spec", "template", "spec", "containers", 0, "envFrom"], {"configMapRef": {}},
         "is not of type 'array'"),
    ]

    def station_objects(self):
        return {document["kind"]: document for document in documents("one http://h/x 60\n")}

    def test_a_misspelt_field_is_refused(self):
        for kind, where, misspelt, said in self.MISTAKES:
            with self.subTest(kind=kind, field=where[-1], misspelt=misspelt):
                document = copy.deepcopy(self.station_objects()[kind])
                parent = document
                for step in where[:-1]:
                    parent = parent[step]
                parent[misspelt] = parent.pop(where[-1])
                problems = self.schemas.problems(document)
                self.assertTrue(any(said in line for line in problems), problems)

    def test_a_wrong_value_is_refused(self):
        for kind, where, value, said in self.WRONG_VALUES:
            with self.subTest(kind=kind, field=where[-1], value=value):
                document = copy.deepcopy(self.station_objects()[kind])
                parent = document
                for step in where[:-1]:
                    parent = parent[step]
                parent[where[-1]] = value
                problems = self.schemas.problems(document)
                self.assertTrue(any(said in line for line in problems), problems)


class StationManifests(unittest.TestCase):
    LISTS = {
        "three stations": (
            "# NAME URI SECONDS\n"
            "one http://radio.example.org:8000/live.mp3 3600\n"
            "two https://stream.example.net/aac 600\n"
            "three http://radio.example.org:8000/talk.ogg 60\n"
        ),
        "the shortest and the longest segment": "short file:///srv/a.wav 1\nlong http://h/x 24347\n",
        "URIs that YAML would read otherwise": "odd http://h:1/a?b=#e:f'\"[x] 10\nalias *a 10\nflow [a,b]:c 10\nnumber 1e3 10\n",
    }

    @classmethod
    def setUpClass(cls):
        cls.image = image_settings()

    def stations(self, text):
        expected = {}
        for line in text.splitlines():
            words = line.split()
            if words and not words[0].startswith("#"):
                expected[words[0]] = (words[1], int(words[2]))
        return expected

    def test_each_station_has_what_the_image_needs(self):
        for case, text in self.LISTS.items():
            objects = objects_by_station(text)
            expected = self.stations(text)
            self.assertEqual(set(expected), set(objects), case)
            for name, (uri, seconds) in expected.items():
                with self.subTest(case=case, station=name):
                    self.check_station(name, uri, seconds, objects[name])

    def check_station(self, name, uri, seconds, kinds):
        image = self.image
        self.assertEqual({"ConfigMap", "PersistentVolumeClaim", "Deployment"}, set(kinds))
        config, claim, deployment = kinds["ConfigMap"], kinds["PersistentVolumeClaim"], kinds["Deployment"]
        for kind in kinds.values():
            self.assertEqual(f"brenlo-{name}", kind["metadata"]["name"])
        # The environment the entry point reads, from the ConfigMap.
        self.assertEqual(image["reads"], set(config["data"]))
        self.assertEqual({"URI": uri, "SECONDS": str(seconds)}, config["data"])
        self.assertEqual(["ReadWriteOnce"], claim["spec"]["accessModes"])

        spec = deployment["spec"]
        self.assertEqual(1, spec["replicas"])
        self.assertEqual("Recreate", spec["strategy"]["type"])
        pod = spec["template"]["spec"]
        labels = spec["template"]["metadata"]["labels"]
        self.assertTrue(spec["selector"]["matchLabels"].items() <= labels.items())
        (container,) = pod["containers"]
        self.assertEqual(image["tag"], container["image"])
        self.assertEqual([{"configMapRef": {"name": config["metadata"]["name"]}}], container["envFrom"])

        # The image's user, unprivileged, on a read-only root.
        uid, gid = (int(part) for part in image["user"].split(":"))
        context = pod["securityContext"]
        self.assertTrue(context["runAsNonRoot"])
        self.assertEqual((uid, gid, gid), (context["runAsUser"], context["runAsGroup"], context["fsGroup"]))
        self.assertEqual({"type": "RuntimeDefault"}, context["seccompProfile"])
        own = container["securityContext"]
        self.assertIs(False, own["allowPrivilegeEscalation"])
        self.assertIs(True, own["readOnlyRootFilesystem"])
        self.assertEqual({"drop": ["ALL"]}, own["capabilities"])

        # The volume is the image's working folder; the cache is writable.
        mounts = {mount["mountPath"]: mount["name"] for mount in container["volumeMounts"]}
        volumes = {volume["name"]: volume for volume in pod["volumes"]}
        self.assertEqual(image["volume"], image["workdir"])
        data = volumes[mounts[image["volume"]]]
        self.assertEqual(claim["metadata"]["name"], data["persistentVolumeClaim"]["claimName"])
        cache = image["env"]["XDG_CACHE_HOME"]
        writable = [path for path, volume in mounts.items() if "emptyDir" in volumes[volume]]
        self.assertTrue(any(cache.startswith(path + "/") for path in writable), (cache, writable))

        # A stop may wait for an encode as long as the unit lets it.
        self.assertGreaterEqual(pod["terminationGracePeriodSeconds"], image["stop_timeout"])
        requests = container["resources"]["requests"]
        self.assertGreaterEqual(mebibytes(requests["memory"]) * 2**20, segment_buffer_bytes(seconds) + 20 * 2**20)
        self.assertIn("cpu", requests)

        # Both probes run the check on the volume; the startup probe waits
        # for the first segment and the lateness brenlo-status allows.
        for probe in ("startupProbe", "livenessProbe"):
            command = container[probe]["exec"]["command"]
            self.assertIn(f"brenlo-status --check {image['volume']};", command[-1])
        # scripts/image-check runs the liveness probe's command in a real
        # container; the startup probe runs the same one.
        self.assertEqual(container["livenessProbe"]["exec"], container["startupProbe"]["exec"])
        startup = container["startupProbe"]
        self.assertGreater(startup["periodSeconds"] * startup["failureThreshold"], seconds + LATE_AFTER_SECONDS)
        self.assertIn("failureThreshold", container["livenessProbe"])

    def test_the_image_option_names_the_image(self):
        objects = objects_by_station("one http://h/x 60\n", "--image", "registry.example.org/brenlo:1")
        (container,) = objects["one"]["Deployment"]["spec"]["template"]["spec"]["containers"]
        self.assertEqual("registry.example.org/brenlo:1", container["image"])

    def test_bad_lists_are_refused(self):
        cases = {
            "": "no station",
            "One http://h/x 60\n": "is not a name",
            "a_b http://h/x 60\n": "is not a name",
            "one http://h/x 0\n": "SECONDS must be 1 to 24347",
            "one http://h/x 24348\n": "SECONDS must be 1 to 24347",
            "one http://h/x 10s\n": "SECONDS must be 1 to 24347",
            "one http://h/x\n": "expected NAME URI SECONDS",
            "one http://h/x 60\none http://h/y 60\n": "station 'one' twice",
        }
        for text, message in cases.items():
            with self.subTest(text=text):
                result = run_stations(text)
                self.assertNotEqual(0, result.returncode)
                self.assertIn(message, result.stderr)
                self.assertEqual("", result.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
