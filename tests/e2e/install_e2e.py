#!/usr/bin/env python3
"""The program installed as its users install it, end to end.

--mode prefix: `cmake --install --strip` into a staging prefix (as the README installs
for one user) puts every file in its place, the program and its libraries stripped, and
says that the dongle's udev rule needs a system install; the desktop entry, the AppStream
metainfo (pedantically) and the manual page pass their validators without a word; the
installed program starts through its window, shows its first step, answers a command and
carries the program's class and icon.

--mode package: the Debian package that cpack makes holds the same files with the
system's layout, depends on the libraries the program links, reloads udev's rules from
maintainer scripts that only a shell needs, takes every time in it from the commit, comes
out the same when it is made again, and passes lintian without an error and without a
hardening, manual page or spelling tag (an override in a test package says why; a misspelt
word of a program that none of the project's sources holds is a library's or data). Where
the machine may be changed (the variable CI set, run as root, and no tamri-app installed
before), the package is installed, /usr/bin/tamri-app is started through its window, and
the package is purged again, with the install step's udev rule (scripts/install-udev-rule.sh)
put in place before the package and after it: after the README's removal steps nothing of
the program is left in either order. Elsewhere that part is left out and says so.

--mode rule: the install step's udev rule on a stand-in root folder: it goes to
/usr/local/lib/udev/rules.d unless the system's own copy is there, and the copy that
earlier install steps left in /etc/udev/rules.d goes (unless an administrator changed it)."""

import argparse
import filecmp
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run_e2e import (APP_ID, ICON_SIZES, expect, expect_program_identity, note_artifacts, open_window,  # noqa: E402
                     private_home, remove_scratch, run_guarded, scaled)

PROGRAM = "tamri-app"
RULE = "70-tamri-dongle.rules"
ENTRY = f"{APP_ID}.desktop"
METAINFO = f"{APP_ID}.metainfo.xml"
MANUAL = f"{PROGRAM}.1.gz"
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
             f"share/man/man1/{MANUAL}", f"share/icons/hicolor/scalable/apps/{APP_ID}.svg"]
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


def validate(entry, metainfo, manual, exec_path):
    """The validators say nothing but that they pass: the desktop entry's, AppStream's
    (pedantic: a hint counts) and the manual page's renderer. The entry starts `exec_path`,
    names the program's icon and window class and a generic name in each language of the
    program; the metainfo carries the content rating and the release's description."""
    out = run("desktop-file-validate", entry)
    if out.strip():
        raise AssertionError(f"desktop-file-validate: {out}")
    out = run("appstreamcli", "validate", "--pedantic", "--no-net", "--no-color", metainfo)
    if [line for line in out.splitlines() if line.strip() and "Validation was successful" not in line]:
        raise AssertionError(f"appstreamcli: {out}")
    # man writes what groff warns of to standard error; the page itself goes nowhere.
    shown = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", manual], capture_output=True, text=True,
                           timeout=scaled(60), env={**os.environ, "MANWIDTH": "80", "LC_ALL": "C.UTF-8"})
    if shown.returncode != 0 or shown.stderr.strip() or "tamri-app - companion for Tamri" not in shown.stdout:
        raise AssertionError(f"man {manual} exited with {shown.returncode}:\n{shown.stderr}{shown.stdout[:400]}")
    fields = entry_fields(entry)
    expect((fields.get("Name"), fields.get("Exec"), fields.get("Icon"), fields.get("StartupWMClass")),
           ("Tamri App", exec_path, APP_ID, APP_ID), "the desktop entry's name, command, icon and window class")
    expect([key for key in ("GenericName", "GenericName[fi]", "GenericName[de]") if not fields.get(key)], [],
           "the desktop entry's generic names missing")
    with open(metainfo, encoding="utf-8") as f:
        text = f.read()
    for part in ("<modalias>usb:v0A12p4007d*</modalias>", '<release version="1.5.0"',
                 f'<launchable type="desktop-id">{ENTRY}</launchable>', '<content_rating type="oars-1.1"/>'):
        if part not in text:
            raise AssertionError(f"the metainfo lacks {part}")
    release = re.search(r'<release version="1\.5\.0"[^>]*>(.*?)</release>', text, re.S)
    described = {lang for lang in ("", "fi", "de")
                 if release and re.search(r"<p%s>" % (f' xml:lang="{lang}"' if lang else ""), release.group(1))}
    expect(described, {"", "fi", "de"}, "languages of the 1.5.0 release's description")


def unstripped(path):
    """The sections of an ELF file that stripping removes, found in it."""
    sections = run("readelf", "--section-headers", "--wide", path)
    return sorted(set(re.findall(r"\] (\.symtab|\.debug_\w+)", sections)))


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
            said["text"] = run("cmake", "--install", opts.build, "--prefix", prefix, "--strip")
            missing = [f for f in installed_files(prefix) if not os.path.isfile(f)]
            expect(missing, [], "files not installed")
            if not os.access(os.path.join(prefix, "bin", PROGRAM), os.X_OK):
                raise AssertionError("the program is not executable")
            programs = [os.path.join(prefix, "bin", PROGRAM)] + glob.glob(os.path.join(prefix, "lib", PROGRAM, "*.so*"))
            expect({p: unstripped(p) for p in programs if unstripped(p)}, {}, "symbols and debug information installed")
        results.check("cmake --install --strip into a prefix installs the program stripped, its icons, entry, "
                      "metainfo and manual page", install)

        def rule_skipped():
            expect(glob.glob(os.path.join(prefix, "**", RULE), recursive=True), [], "the udev rule installed")
            if "The dongle's udev rule is not installed" not in said.get("text", ""):
                raise AssertionError(f"the install does not say why the rule is left out:\n{said.get('text')}")
        results.check("a per-user install leaves the udev rule out and says why", rule_skipped)

        results.check("the desktop entry, the metainfo and the manual page pass their validators",
                      lambda: validate(os.path.join(prefix, "share", "applications", ENTRY),
                                       os.path.join(prefix, "share", "metainfo", METAINFO),
                                       os.path.join(prefix, "share", "man", "man1", MANUAL),
                                       os.path.join(prefix, "bin", PROGRAM)))
        window_cases(results, run_, os.path.join(prefix, "bin", PROGRAM),
                     os.path.join(prefix, "share", "icons", "hicolor"), opts.artifacts)
    return run_guarded(body).exit_code()


def may_install_packages():
    """A machine that may be changed: CI's, as root, without the program installed."""
    if not os.environ.get("CI") or os.geteuid() != 0 or os.path.exists(f"/usr/bin/{PROGRAM}"):
        return False
    return subprocess.run(["dpkg-query", "-W", PROGRAM], capture_output=True).returncode != 0


def commit_time(source, commit):
    """The time of the commit the build was configured from, or None outside a checkout."""
    if not commit or not commit.strip("0"):
        return None
    done = subprocess.run(["git", "-C", source, "log", "-1", "--format=%ct", commit], capture_output=True, text=True)
    return int(done.stdout) if done.returncode == 0 and done.stdout.strip().isdigit() else None


def ar_members(path):
    """(name, time) of each member of an ar archive, as a .deb is."""
    members = []
    with open(path, "rb") as f:
        if f.read(8) != b"!<arch>\n":
            raise AssertionError(f"{path} is not an ar archive")
        while header := f.read(60):
            size = int(header[48:58])
            members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28])))
            f.seek(size + (size & 1), os.SEEK_CUR)
    return members


def tar_times(deb, part):
    """{path: time} of every entry of the package's control or data archive."""
    proc = subprocess.Popen(["dpkg-deb", f"--{part}-tarfile", deb], stdout=subprocess.PIPE)
    try:
        with tarfile.open(fileobj=proc.stdout, mode="r|") as archive:
            return {entry.name: int(entry.mtime) for entry in archive}
    finally:
        proc.stdout.close()
        proc.wait(timeout=scaled(300))


def lintian_tags(deb):
    """lintian's tags (errors, warnings and information) on the package; fails on an error."""
    done = subprocess.run(["lintian", "--fail-on", "error", "--display-info", deb], capture_output=True, text=True,
                          timeout=scaled(900))
    tags = [line for line in done.stdout.splitlines() if line[:2] in ("E:", "W:", "I:")]
    for tag in tags:
        print(f"note: lintian {tag}")
    if done.returncode != 0:
        raise AssertionError(f"lintian exited with {done.returncode}:\n{done.stdout}{done.stderr}")
    return tags


# Tags that a package must not carry unless an override says why.
JUDGED_TAGS = re.compile(r"^(hardening-|spelling-|typo-in-|.*manpage|.*manual-page)")


def project_word(source, word):
    """Whether `word` is one of the project's own: written in its sources. lintian reads
    every run of printable bytes in a program as text, so that a few bytes of its data
    (compressed files, tables) can make a "misspelt word" that no text holds."""
    done = subprocess.run(["git", "-C", source, "grep", "-q", "-i", "-w", "-F", "-e", word, "--", "src", "libs",
                           "ui/src", "tools", "packaging"], capture_output=True)
    return done.returncode != 1  # found, or no checkout to ask: judged as the project's


def explained_overrides(path):
    """The package's lintian overrides, each of which must follow a comment giving its reason."""
    if not os.path.exists(path):
        return []
    overrides, reason = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line.startswith("#"):
                reason = True
            elif line:
                if not reason:
                    raise AssertionError(f"the override {line!r} gives no reason")
                overrides.append(line)
            else:
                reason = False
    return overrides


def package_mode(opts):
    out_dir = os.path.join(opts.artifacts, "package")
    again_dir = os.path.join(opts.artifacts, "package-again")
    for folder in (out_dir, again_dir):
        shutil.rmtree(folder, ignore_errors=True)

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
            missing += [f for f in (PACKAGE_RULE.lstrip("/"), f"usr/share/doc/{PROGRAM}/copyright",
                                    f"usr/share/doc/{PROGRAM}/changelog.gz") if not os.path.isfile(os.path.join(files, f))]
            expect(missing, [], "files missing from the package")
            with open(os.path.join(files, PACKAGE_RULE.lstrip("/"))) as got, \
                    open(os.path.join(opts.source, "packaging", "udev", RULE)) as want:
                expect(got.read(), want.read(), "the packaged udev rule")
            validate(os.path.join(files, "usr", "share", "applications", ENTRY),
                     os.path.join(files, "usr", "share", "metainfo", METAINFO),
                     os.path.join(files, "usr", "share", "man", "man1", MANUAL), f"/usr/bin/{PROGRAM}")
        results.check("the package holds the program, icons, entry, metainfo, manual page, udev rule and Debian's "
                      "files", layout)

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

        def times():
            when = commit_time(opts.source, opts.commit)
            if when is None:
                print("note: the package's times are not checked: the sources are no git checkout")
                return
            wrong = [f"{name}: {t}" for name, t in ar_members(deb) if t != when]
            for part in ("ctrl", "fsys"):
                wrong += [f"{name}: {t}" for name, t in tar_times(deb, part).items() if t != when]
            expect(wrong[:10], [], f"times in the package other than the commit's ({when})")
        results.check("every time in the package is the commit's", times)

        # Made again, later, from the same build, while lintian reads the first.
        again = subprocess.Popen(["cpack", "--config", os.path.join(opts.build, "CPackConfig.cmake"), "-G", "DEB",
                                  "-B", again_dir], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                 start_new_session=True)
        run_.on_end(lambda: again.poll() is None and os.killpg(again.pid, signal.SIGKILL))

        def lint():
            overrides = explained_overrides(os.path.join(files, "usr", "share", "lintian", "overrides", PROGRAM))
            for override in overrides:
                print(f"note: lintian override {override}")
            judged = []
            for tag in lintian_tags(deb):
                name = tag.split(": ", 2)[2]
                if name.startswith("spelling-error-in-binary ") and not project_word(opts.source, name.split()[1]):
                    print(f"note: {name.split()[1]!r} is in none of the project's sources: a library's text, or "
                          "bytes of the program's data")
                elif JUDGED_TAGS.match(name):
                    judged.append(tag)
            expect(judged, [], "hardening, manual page or spelling tags that no override explains")
        results.check("lintian finds no error, and no hardening, manual page or spelling tag that no override "
                      "explains", lint)

        def made_again():
            out, _ = again.communicate(timeout=scaled(900))
            if again.returncode != 0:
                raise AssertionError(f"cpack exited with {again.returncode}:\n{out}")
            same = filecmp.cmp(deb, os.path.join(again_dir, os.path.basename(deb)), shallow=False)
            shutil.rmtree(again_dir, ignore_errors=True)
            if not same:
                raise AssertionError("the package made again from the same build differs")
        results.check("the package made again from the same build is the same", made_again)

        if not may_install_packages():
            print("note: the package is not installed here: only where CI runs as root with no tamri-app installed")
            return
        program = f"/usr/bin/{PROGRAM}"
        rule_step = os.path.join(opts.source, "scripts", "install-udev-rule.sh")
        # Every file of the package, and the install step's rules wherever they go.
        with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb], stdout=subprocess.PIPE) as proc:
            with tarfile.open(fileobj=proc.stdout, mode="r|") as archive:
                listed = [entry.name.lstrip(".") for entry in archive if not entry.isdir()]
        program_files = listed + [LOCAL_RULE, LEGACY_RULE]

        def left():
            return [p for p in program_files if os.path.lexists(p)]

        # The install step's rule as the test command's own install step left it.
        kept_rule = None
        if os.path.exists(LOCAL_RULE):
            with open(LOCAL_RULE, "rb") as f:
                kept_rule = f.read()

        def restore():
            subprocess.run(["dpkg", "--purge", PROGRAM], capture_output=True, timeout=scaled(300))
            if kept_rule is not None:
                os.makedirs(os.path.dirname(LOCAL_RULE), exist_ok=True)
                with open(LOCAL_RULE, "wb") as f:
                    f.write(kept_rule)
        run_.on_end(restore)

        def install_after_rule():
            run(rule_step)
            run("dpkg", "-i", deb)
            for path in (program, PACKAGE_RULE, LOCAL_RULE, f"/usr/share/applications/{ENTRY}",
                         f"/usr/share/man/man1/{MANUAL}"):
                if not os.path.isfile(path):
                    raise AssertionError(f"{path} not installed")
            expect(os.path.lexists(LEGACY_RULE), False, f"{LEGACY_RULE} written")
        results.check("the install step's udev rule and then the package install", install_after_rule)
        window_cases(results, run_, program, "/usr/share/icons/hicolor", opts.artifacts)

        def remove_in_readme_order():
            run("dpkg", "--purge", PROGRAM)
            expect(left(), [LOCAL_RULE], "files left after the package was purged (the install step's rule alone)")
            os.remove(LOCAL_RULE)  # the README's removal of the install step's rule
            expect(left(), [], "files left after the README's removal steps")
        results.check("the package is purged, and the install step's rule removed, without a trace",
                      remove_in_readme_order)

        def rule_after_package():
            run("dpkg", "-i", deb)
            run(rule_step)
            expect(left(), listed, "files after the install step (none of its own)")
            run("dpkg", "--purge", PROGRAM)
            expect(left(), [], "files left after the package was purged")
        results.check("the package and then the install step: its rule stays out, and a purge leaves nothing",
                      rule_after_package)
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
    parser.add_argument("--commit", help="the commit the build was configured from")
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    note_artifacts(opts.artifacts)
    return {"prefix": prefix_mode, "package": package_mode, "rule": rule_mode}[opts.mode](opts)


if __name__ == "__main__":
    sys.exit(main())
