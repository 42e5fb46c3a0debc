#!/usr/bin/env python3
"""Writes the seed corpora of this folder's fuzz targets from the manifests and versions of the
library's tests (manifest_test with support.hpp's builders, version_test). Remake them with
    python3 libs/dongle-firmware/fuzz/make_corpus.py
Files are overwritten by name; anything else in a corpus folder (kept crash inputs) stays."""

import pathlib

HERE = pathlib.Path(__file__).resolve().parent
SHA = "a" * 64


# The same pieces as the tests' package_json, release_json and manifest_json.
def package(path="mosker-dongle/fw/1.4.0.bin", sha256=SHA, size="4", origin='["1.3"]',
            anchor="adk_reference"):
    return (f'{{"from": {origin}, "trust_anchor": "{anchor}", "path": "{path}", '
            f'"sha256": "{sha256}", "size": {size}}}')


def release(version="1.4.0", channel="production", packages=None):
    packages = package() if packages is None else packages
    return (f'{{"version": "{version}", "build_id": "b-{version}", "channel": "{channel}", '
            f'"packages": [{packages}]}}')


def manifest(releases=None, schema="1", model='"mosker-dongle"'):
    releases = release() if releases is None else releases
    return f'{{"schema": {schema}, "model": {model}, "releases": [{releases}]}}'


# The harness reads each input alone, as the release list and as the package list of a valid
# document, so whole documents, release lists and package lists are all seeds.
MANIFEST = {
    "every_field": manifest(
        release("1.4.0", "production",
                package("mosker-dongle/fw/1.4.0.bin", "A" * 64, "18446744073709551615",
                        '["1.3", "0.4294967295"]', "tovra_production") + ","
                + package("mosker-dongle/b", "0" * 64, "1", "[]", "lab")) + ","
        + release("1.4.0-dev.1", "test", "") + "," + release("1.5.0", "beta", "")
        + ', {"version": "2.0.0", "build_id": "", "channel": "production", "packages": [], '
          '"notes": {"x": [1, 2]}}'),
    "no_releases": manifest(""),
    "white_space": " \n\t" + manifest() + " \r\n",
    "key_order": '{"model": "mosker-dongle", "releases": [], "schema": 1, "extra": null}',
    "wrong_schema": manifest('"not a release", 7', "2"),
    "wrong_model": manifest("", "1", '"Mosker-Dongle"'),
    "duplicate_schema": '{"schema": 1, "schema": 1, "model": "mosker-dongle", "releases": []}',
    "releases": release("1.2.0") + "," + release("1.2.0-dev.1", "test"),
    "release_dev_on_production": release("1.2.0-dev.3"),
    "release_bad_version": release("1.2"),
    "packages": package() + "," + package("mosker-dongle/b", "0" * 64, "1", "[]", "lab"),
    "package_bad_from": package(origin='["3.1", "03.1"]'),
    "package_unsafe_path": package("mosker-dongle/../x"),
    "package_bad_sha": package(sha256="g" * 64),
    "package_zero_size": package(size="0"),
    "package_duplicate_size": package()[:-1] + ', "size": 1}',
}

VERSION = {f"v{i}": text for i, text in enumerate([
    "1.2.3", "1.2.0-dev.7", "0.0.0", "1.2.0-dev.255", "4294967295.0.0", "0.4294967295.4294967295",
    "1.10.0", "1..2.3", "01.2.3", "1.2.0-dev.0", "1.2.0-dev.256", "1.2.0-dev.01",
    "1.2.0-dev.5-dev.6", "0.0.4294967296", "1.2.0-DEV.1", "1.2-7"])}


def write(target, seeds):
    folder = HERE / "corpus" / target
    folder.mkdir(parents=True, exist_ok=True)
    for name, data in seeds.items():
        (folder / name).write_bytes(data.encode())


write("fuzz_dongle_manifest", MANIFEST)
write("fuzz_dongle_firmware_version", VERSION)
