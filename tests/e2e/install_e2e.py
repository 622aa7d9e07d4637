#!/usr/bin/env python3
"""The program installed as its users install it, end to end.

--mode prefix: `cmake --install` into a staging prefix (as a per-user install) puts every
file in its place and says that the dongle's udev rule needs a system install; the
desktop entry and the AppStream metainfo pass their validators; the installed program
starts through its window, shows its first step, answers a command and carries the
program's class and icon.

--mode package: the Debian package that cpack makes holds the same files with the
system's layout, depends on the libraries the program links, reloads udev's rules from
maintainer scripts that only a shell needs, and passes lintian without an error. Where
the machine may be changed (the variable CI set, run as root, and no tamri-app installed
before), the package is installed, /usr/bin/tamri-app is started through its window, and
the package is purged again; elsewhere that part is left out and says so.

--mode rule: the install step's udev rule on a stand-in root folder: it goes to
/usr/local/lib/udev/rules.d unless the system's own copy is there, and the copy that
earlier install steps left in /etc/udev/rules.d goes (unless an administrator changed it)."""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (APP_ID, ICON_SIZES, expect, expect_program_identity, note_artifacts, open_window,  # noqa: E402
                     private_home, remove_scratch, run_guarded, scaled)

PROGRAM = "tamri-app"
RULE = "70-tamri-dongle.rules"
ENTRY = f"{APP_ID}.desktop"
METAINFO = f"{APP_ID}.metainfo.xml"
# Where the rule goes: the package's copy, and the install step's (scripts/install-udev-rule.sh).
PACKAGE_RULE = f"/usr/lib/udev/rules.d/{RULE}"
LOCAL_RULE = f"/usr/local/lib/udev/rules.d/{RULE}"
LEGACY_RULE = f"/etc/udev/rules.d/{RULE}"


def run(*args, timeout=300, **kwargs):
    """Runs a command; fails with its output when it fails. Returns its standard output."""
    done = subprocess.run(args, capture_output=True, text=True, timeout=scaled(timeout), **kwargs)
    if done.returncode != 0:
        raise AssertionError(f"{' '.join(args)} exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return done.stdout + done.stderr


def installed_files(prefix):
    """The files an install under `prefix` holds (the udev rule aside)."""
    files = [f"bin/{PROGRAM}", f"share/applications/{ENTRY}", f"share/metainfo/{METAINFO}",
             f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"]
    files += [f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in ICON_SIZES]
    return [os.path.join(prefix, f) for f in files]


def entry_fields(path):
    """The keys of the desktop entry's main group."""
    fields = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                key, value = line.rstrip("\n").split("=", 1)
                fields[key] = value
    return fields


def validate(entry, metainfo, exec_path):
    """Both validators pass; the entry starts `exec_path` and names the program's icon and
    window class."""
    run("desktop-file-validate", entry)
    out = run("appstreamcli", "validate", "--no-net", metainfo)
    if "E:" in out or "W:" in out:
        raise AssertionError(f"appstreamcli: {out}")
    fields = entry_fields(entry)
    expect((fields.get("Name"), fields.get("Exec"), fields.get("Icon"), fields.get("StartupWMClass")),
           ("Tamri App", exec_path, APP_ID, APP_ID), "the desktop entry's name, command, icon and window class")
    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    for part in ("<modalias>usb:v0A12p4007d*</modalias>", '<release version="1.5.0"',
                 f'<launchable type="desktop-id">{ENTRY}</launchable>'):
        if part not in text:
            raise AssertionError(f"the metainfo lacks {part}")


def window_cases(results, run_, program, icons, artifacts):
    """The installed program through its window: first step, a command, class and icon."""
    home, env = private_home("tamri-e2e-installed-")
    run_.on_end(remove_scratch, home)
    driver = open_window(run_, env, artifacts, program, page_timeout=30)

    def first_step():
        step = driver.wait_for("return document.querySelector('[data-testid=frame]')?.dataset.step")
        expect(step, "language", "the first step")
    results.check(f"{program} shows its first step", first_step)

    def command():
        expect(driver.invoke("plugin:app|identifier"), ("ok", APP_ID), "plugin:app|identifier")
        expect(driver.invoke("plugin:app|version"), ("ok", "1.5.0"), "plugin:app|version")
    results.check(f"{program} answers its commands", command)
    results.check(f"{program}'s window carries the program's class and icon",
                  lambda: expect_program_identity(env["DISPLAY"], icons))
    driver.stop()  # the program ends with its session


def prefix_mode(opts):
    prefix = os.path.join(opts.artifacts, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)

    def body(run_):
        results = run_.results
        said = {}

        def install():
            said["text"] = run("cmake", "--install", opts.build, "--prefix", prefix)
            missing = [f for f in installed_files(prefix) if not os.path.isfile(f)]
            expect(missing, [], "files not installed")
            if not os.access(os.path.join(prefix, "bin", PROGRAM), os.X_OK):
                raise AssertionError("the program is not executable")
        results.check("cmake --install into a prefix installs the program, its icons, entry and metainfo", install)

        def rule_skipped():
            expect(glob.glob(os.path.join(prefix, "**", RULE), recursive=True), [], "the udev rule installed")
            if "The dongle's udev rule is not installed" not in said.get("text", ""):
                raise AssertionError(f"the install does not say why the rule is left out:\n{said.get('text')}")
        results.check("a per-user install leaves the udev rule out and says why", rule_skipped)

        results.check("the desktop entry and the metainfo pass their validators",
                      lambda: validate(os.path.join(prefix, "share", "applications", ENTRY),
                                       os.path.join(prefix, "share", "metainfo", METAINFO),
                                       os.path.join(prefix, "bin", PROGRAM)))
        window_cases(results, run_, os.path.join(prefix, "bin", PROGRAM),
                     os.path.join(prefix, "share", "icons", "hicolor"), opts.artifacts)
    return run_guarded(body).exit_code()


def may_install_packages():
    """A machine that may be changed: CI's, as root, without the program installed."""
    if not os.environ.get("CI") or os.geteuid() != 0 or os.path.exists(f"/usr/bin/{PROGRAM}"):
        return False
    return subprocess.run(["dpkg-query", "-W", PROGRAM], capture_output=True).returncode != 0


def package_mode(opts):
    out_dir = os.path.join(opts.artifacts, "package")
    shutil.rmtree(out_dir, ignore_errors=True)

    def body(run_):
        results = run_.results
        run("cpack", "--config", os.path.join(opts.build, "CPackConfig.cmake"), "-G", "DEB", "-B", out_dir, timeout=900)
        debs = glob.glob(os.path.join(out_dir, "*.deb"))
        expect([os.path.basename(d) for d in debs], [f"{PROGRAM}_{opts.version}_amd64.deb"], "the package made")
        deb = debs[0]
        unpacked = tempfile.mkdtemp(prefix="tamri-e2e-deb-")
        run_.on_end(remove_scratch, unpacked)
        run("dpkg-deb", "-x", deb, os.path.join(unpacked, "files"))
        run("dpkg-deb", "-e", deb, os.path.join(unpacked, "control"))
        files = os.path.join(unpacked, "files")

        def control():
            fields = dict(line.split(": ", 1) for line in
                          run("dpkg-deb", "-f", deb, "Package", "Version", "Depends").splitlines())
            expect((fields.get("Package"), fields.get("Version")), (PROGRAM, opts.version), "package and version")
            depends = [d.split()[0] for d in fields.get("Depends", "").split(", ")]
            # Computed from what the program links, and FFmpeg, which it loads itself.
            for library in ("libc6", "libgtk-3-0", "libwebkit2gtk-4.1-0", "libhidapi-hidraw0", "libcurl4"):
                if library not in depends:
                    raise AssertionError(f"Depends lacks {library}: {depends}")
            if not any(d.startswith("libavformat") for d in depends):
                raise AssertionError(f"Depends lacks FFmpeg's container library: {depends}")
        results.check("the package depends on the libraries the program uses", control)

        def layout():
            missing = [f for f in installed_files(os.path.join(files, "usr")) if not os.path.isfile(f)]
            missing += [f for f in (f"usr/lib/udev/rules.d/{RULE}", f"usr/share/doc/{PROGRAM}/copyright",
                                    f"usr/share/doc/{PROGRAM}/changelog.gz") if not os.path.isfile(os.path.join(files, f))]
            expect(missing, [], "files missing from the package")
            with open(os.path.join(files, "usr", "lib", "udev", "rules.d", RULE)) as got, \
                    open(os.path.join(opts.source, "packaging", "udev", RULE)) as want:
                expect(got.read(), want.read(), "the packaged udev rule")
            validate(os.path.join(files, "usr", "share", "applications", ENTRY),
                     os.path.join(files, "usr", "share", "metainfo", METAINFO), f"/usr/bin/{PROGRAM}")
        results.check("the package holds the program, icons, entry, metainfo, udev rule and Debian's files", layout)

        def scripts():
            for name, when in (("postinst", "configure)"), ("postrm", "remove|purge)")):
                path = os.path.join(unpacked, "control", name)
                expect(oct(os.stat(path).st_mode & 0o777), "0o755", f"{name}'s mode")
                run("sh", "-n", path)
                with open(path) as f:
                    text = f.read()
                if not text.startswith("#!/bin/sh\n") or when not in text or "udevadm control --reload-rules" not in text:
                    raise AssertionError(f"{name} does not reload udev's rules on {when}")
        results.check("postinst and postrm reload udev's rules", scripts)

        def lint():
            done = subprocess.run(["lintian", "--fail-on", "error", deb], capture_output=True, text=True,
                                  timeout=scaled(900))
            tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:")]
            for tag in tags:
                print(f"note: lintian {tag}")
            if done.returncode != 0:
                raise AssertionError(f"lintian exited with {done.returncode}:\n{done.stdout}{done.stderr}")
        results.check("lintian finds no error in the package", lint)

        if not may_install_packages():
            print("note: the package is not installed here: only where CI runs as root with no tamri-app installed")
            return
        program = f"/usr/bin/{PROGRAM}"

        def purge():
            subprocess.run(["dpkg", "--purge", PROGRAM], capture_output=True, timeout=scaled(300))
        run_.on_end(purge)

        def install():
            run("dpkg", "-i", deb)
            for path in (program, f"/usr/lib/udev/rules.d/{RULE}", f"/usr/share/applications/{ENTRY}"):
                if not os.path.isfile(path):
                    raise AssertionError(f"{path} not installed")
        results.check("the package installs", install)
        window_cases(results, run_, program, "/usr/share/icons/hicolor", opts.artifacts)

        def remove():
            run("dpkg", "--purge", PROGRAM)
            left = [p for p in (program, f"/usr/lib/udev/rules.d/{RULE}", f"/usr/share/applications/{ENTRY}",
                                f"/usr/lib/{PROGRAM}") if os.path.exists(p)]
            expect(left, [], "files left after the package was purged")
        results.check("the package is purged again without a trace", remove)
    return run_guarded(body).exit_code()


def rule_mode(opts):
    """The install step's udev rule on stand-in root folders."""
    step = os.path.join(opts.source, "scripts", "install-udev-rule.sh")
    with open(os.path.join(opts.source, "packaging", "udev", RULE)) as f:
        rule = f.read()

    def body(run_):
        results = run_.results

        def case(before, after):
            """Files (path: text) of a root folder before the step, and those after it."""
            root = tempfile.mkdtemp(prefix="tamri-e2e-rule-")
            run_.on_end(remove_scratch, root)
            for path, text in before.items():
                os.makedirs(os.path.dirname(root + path), exist_ok=True)
                with open(root + path, "w") as f:
                    f.write(text)
            run(step, "--root", root)
            found = {}
            for folder, _, names in os.walk(root):
                for name in names:
                    with open(os.path.join(folder, name)) as f:
                        found[os.path.join(folder, name)[len(root):]] = f.read()
            expect(found, after, f"files after the step, from {sorted(before)}")
            if LOCAL_RULE in after:
                expect(oct(os.stat(root + LOCAL_RULE).st_mode & 0o777), "0o644", "the rule's mode")

        edited = rule + "# the administrator's own line\n"
        cases = {
            "goes to the local administrator's rules": ({}, {LOCAL_RULE: rule}),
            "is put back as the project has it": ({LOCAL_RULE: "stale\n"}, {LOCAL_RULE: rule}),
            "takes the place of the copy earlier steps left in /etc": ({LEGACY_RULE: rule}, {LOCAL_RULE: rule}),
            "leaves an administrator's changed rule in /etc": ({LEGACY_RULE: edited},
                                                                {LEGACY_RULE: edited, LOCAL_RULE: rule}),
            "stays out where the package's copy is": ({PACKAGE_RULE: rule}, {PACKAGE_RULE: rule}),
            "gives way to the package's copy installed after it": ({PACKAGE_RULE: rule, LOCAL_RULE: rule,
                                                                     LEGACY_RULE: rule}, {PACKAGE_RULE: rule}),
        }
        for name, (before, after) in cases.items():
            results.check(f"the install step's rule {name}", lambda: case(before, after))
    return run_guarded(body).exit_code()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True, choices=("prefix", "package", "rule"))
    parser.add_argument("--build", required=True, help="the build folder")
    parser.add_argument("--source", required=True, help="the source folder")
    parser.add_argument("--version", required=True)
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)
    return {"prefix": prefix_mode, "package": package_mode, "rule": rule_mode}[opts.mode](opts)


if __name__ == "__main__":
    sys.exit(main())
