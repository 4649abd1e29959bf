"""The soak's figures, read after a run from the server's journal, its log and
console, its output folder, the workers' consoles, the stand-in's record of
its runs and the samples of /proc and the status page taken during the run."""

import collections
import json
import re
import statistics
from pathlib import Path

KINDS = ("error", "failed", "lost", "refused")
ENDED = ("finished", "failed", "cancelled")
KIND_WORD = {kind: re.compile(rf"\b{kind}\b", re.IGNORECASE) for kind in KINDS}
# The headless console's stamp, and a line said again within a minute.
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)? ")
REPEATED = re.compile(r"\(×(\d+) in the last minute\)\s*$")
ADDRESS = re.compile(r"\b\d+\.\d+\.\d+\.\d+\b")
NUMBER = re.compile(r"\d+")


def whole_jpeg(path):
    """A JPEG from its start marker to its end marker."""
    try:
        with open(path, "rb") as image:
            start = image.read(2)
            image.seek(max(0, path.stat().st_size - 2))
            end = image.read(2)
    except OSError:
        return False
    return start == b"\xff\xd8" and end == b"\xff\xd9"


def read_journal(path):
    """Every job of the journal: its range, its stores per frame, its latest
    failures, whether it was cancelled, and its ends; and the server's runs."""
    jobs, runs = {}, 0
    try:
        lines = Path(path).read_text(errors="replace").splitlines()
    except OSError:
        lines = []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        event = entry.get("event")
        if event == "started":
            runs += 1
            continue
        job = jobs.get(entry.get("job"))
        if event == "submitted":
            if job is None:
                job = jobs[entry["job"]] = {"start": entry["start"], "end": entry["end"], "stores":
                                            collections.Counter(), "failed": {}, "cancelled": False,
                                            "ends": [], "submitted_ms": entry["at"]}
            continue
        if job is None:
            continue
        if event == "stored":
            job["stores"][entry["frame"]] += 1
            job["failed"].pop(entry["frame"], None)
        elif event == "failed":
            job["failed"][entry["frame"]] = entry.get("reasons", [])
        elif event == "cancelled":
            job["cancelled"] = True
            job["ends"].append(entry["at"])
        elif event == "finished":
            job["ends"].append(entry["at"])
    return jobs, runs


def saved_per_frame(server_log):
    """Stores the server log names, per job's scene and frame."""
    counts = collections.Counter()
    try:
        text = Path(server_log).read_text(errors="replace")
    except OSError:
        return counts
    for match in re.finditer(r"Saving file with TaskID: (\S+)", text):
        fields = match.group(1).split("#")
        if len(fields) >= 2:
            counts[(fields[-1], fields[1])] += 1
    return counts


def stand_in_runs(runs_log):
    """Outcomes of every stand-in run, per scene and frame."""
    outcomes = collections.defaultdict(list)
    try:
        lines = Path(runs_log).read_text().splitlines()
    except OSError:
        return outcomes
    for line in lines:
        parts = line.split()
        if len(parts) >= 4:
            outcomes[(parts[0], int(parts[1]))].append(parts[3])
    return outcomes


def console_kinds(paths):
    """Lines of each kind, counted with their repeats, and the most frequent
    shapes of them (numbers and addresses blanked)."""
    counts = collections.Counter()
    shapes = {kind: collections.Counter() for kind in KINDS}
    for path in paths:
        try:
            lines = Path(path).read_text(errors="replace").splitlines()
        except OSError:
            continue
        for line in lines:
            text = STAMP.sub("", line)
            repeated = REPEATED.search(text)
            times = int(repeated.group(1)) if repeated else 1
            for kind, word in KIND_WORD.items():
                if word.search(text):
                    counts[kind] += times
                    shape = NUMBER.sub("#", ADDRESS.sub("A", REPEATED.sub("", text)))[:110]
                    shapes[kind][shape] += times
    return counts, shapes


def lives(samples, names, key, duration):
    """Per program (pid) of the named hosts, the samples of `key` over its life,
    of those that lived at least a third of the run (a restarted one from its
    start)."""
    by_pid = collections.defaultdict(list)
    for sample in samples:
        for name in names:
            value, pid = sample[key].get(name), sample["pids"].get(name)
            if value is not None and pid is not None:
                by_pid[pid].append((sample["t"], value))
    return [series for series in by_pid.values() if series[-1][0] - series[0][0] >= duration / 3]


def quarters(series):
    """The values of the first and of the last quarter of one life."""
    begin, end = series[0][0], series[-1][0]
    quarter = (end - begin) / 4
    return [value for at, value in series if at <= begin + quarter], [value for at, value in series if at >= end - quarter]


def memory(samples, names, duration):
    """Peak resident memory of the named hosts' programs, and the largest
    growth of one program from the first to the last quarter of its life."""
    peak = max((rss for sample in samples for name in names if (rss := sample["rss"].get(name)) is not None), default=0)
    growth = None
    for series in lives(samples, names, "rss", duration):
        first, last = quarters(series)
        change = (statistics.mean(last) - statistics.mean(first)) / statistics.mean(first)
        growth = change if growth is None else max(growth, change)
    return peak, growth


def fd_ceilings(samples, duration):
    """The server's most open file descriptors in the first and in the last
    quarter of each of its lives: in-flight work comes and goes, a leak
    raises the ceiling."""
    return [(max(first), max(last)) for first, last in map(quarters, lives(samples, ["server"], "fds", duration))]


def figures(run):
    """The figures of one FarmRun."""
    server = run.host_dir("server")
    journal, server_runs = read_journal(server / "jobs.journal")
    ours = {job.id: job for job in run.jobs if job.id}
    submitted = stored = in_journal = twice = failed = lost = dropped = broken = 0
    failed_reasons = collections.Counter()
    failed_rendered = []
    outcomes = stand_in_runs(run.run_dir / "runs" / "runs.log")
    ended, unended, spans, last_end = [], [], {}, None
    on_disk = 0
    # A job the server never took is lost whole: its frames were meant for it.
    for job in run.jobs:
        if not job.id:
            submitted += job.frames
            lost += job.frames
            unended.append(f"{job.label} (never taken: {job.refusal or 'no answer'})")
    for job_id, job in ours.items():
        entry = journal.get(job_id)
        status_entry = next((item for item in (run.last_status or {}).get("jobs", []) if item["id"] == job_id), None)
        frames = set(range(1, job.frames + 1))
        submitted += len(frames)
        folder = server / job.scene.name / "render2d"
        files = {int(match.group(1)): whole_jpeg(path) for path in folder.glob("render*.jpg")
                 if (match := re.fullmatch(r"render(\d+)\.jpg", path.name))}
        whole = {frame for frame, good in files.items() if good}
        on_disk += len(whole & frames)
        if entry is None:
            unended.append(job.label)
            lost += len(frames)
            continue
        shown = {item["frame"]: item["state"] for item in (status_entry or {}).get("frames", [])}
        stored_frames = {frame for frame, count in entry["stores"].items() if count} | whole
        stored_frames |= {frame for frame, state in shown.items() if state == "stored"}
        # A frame the server takes as stored whose file is empty or cut short is lost all the same.
        hollow = {frame for frame in stored_frames & frames if frame not in whole}
        broken += len(hollow)
        stored_frames -= hollow
        stored += len(stored_frames & frames)
        in_journal += len({frame for frame, count in entry["stores"].items() if count} & frames)
        twice += sum(count - 1 for count in entry["stores"].values() if count > 1)
        failed_frames = {frame: reasons for frame, reasons in entry["failed"].items() if frame not in stored_frames}
        failed_frames.update({item["frame"]: item["reasons"] for item in (status_entry or {}).get("failedFrames", [])
                              if item["frame"] not in stored_frames})
        failed += len(failed_frames)
        for frame, reasons in failed_frames.items():
            for reason in reasons or ["no reason given"]:
                failed_reasons[NUMBER.sub("#", ADDRESS.sub("A", reason))[:100]] += 1
            runs = outcomes.get((job.label, frame), [])
            if "ok" in runs:
                failed_rendered.append(f"{job.label}:{frame} ({', '.join(runs)})")
        rest = frames - stored_frames - set(failed_frames)
        if entry["cancelled"]:
            dropped += len(rest - hollow)
            lost += len(rest & hollow)
        else:
            lost += len(rest)
        state = status_entry["state"] if status_entry else None
        ends = entry["ends"] + ([int(status_entry["finished"])] if status_entry and status_entry["finished"] else [])
        if state in ENDED or (state is None and entry["ends"]):
            ended.append(f"{job.label} {'cancelled' if entry['cancelled'] else state or 'ended'}")
            spans[job.label] = (max(ends) - entry["submitted_ms"]) / 1000
            last_end = max(last_end or 0, max(ends))
        else:
            unended.append(f"{job.label} ({state}, {len(rest)} frames neither stored nor failed)")
    log_stores = saved_per_frame(server / "assets" / "out.txt")
    log_twice = sum(count - 1 for count in log_stores.values() if count > 1)
    consoles = [run.host_dir(name) / "console.log" for name in run.hosts]
    server_kinds, server_shapes = console_kinds([consoles[0]])
    worker_kinds, worker_shapes = console_kinds(consoles[1:])
    duration = run.ended_at if run.ended_at is not None else run.elapsed()
    server_peak, server_growth = memory(run.samples, ["server"], duration)
    worker_peak, worker_growth = memory(run.samples, run.hosts[1:], duration)
    starts = [journal[job.id]["submitted_ms"] for job in run.jobs if job.id in journal]
    span = (last_end - min(starts)) / 1000 if last_end and len(ended) == len(run.jobs) else None
    return {
        "submitted": submitted, "stored": stored, "in_journal": in_journal, "on_disk": on_disk, "twice": twice, "log_twice": log_twice,
        "failed": failed, "failed_reasons": failed_reasons, "failed_rendered": failed_rendered, "lost": lost,
        "dropped": dropped, "broken": broken, "ended": ended, "unended": unended, "spans": spans, "span": span,
        "idle": run.idle,
        "server_peak": server_peak, "server_growth": server_growth,
        "worker_peak": worker_peak, "worker_growth": worker_growth, "fds": run.fd_counts,
        "fd_listings": run.fd_listings,
        "fd_ceilings": fd_ceilings(run.samples, duration),
        "server_kinds": server_kinds, "server_shapes": server_shapes,
        "worker_kinds": worker_kinds, "worker_shapes": worker_shapes, "server_runs": server_runs,
        "duration": duration, "events": run.events,
    }


def fd_change(listings):
    """What the server had open at the end and not at the start, and the
    other way round, by what the descriptors were open on."""
    start, end = listings.get("start"), listings.get("end")
    if start is None or end is None:
        return ""
    more, fewer = end - start, start - end
    return ", ".join([f"+{count} {target}" for target, count in sorted(more.items())]
                     + [f"-{count} {target}" for target, count in sorted(fewer.items())]) or "the same"


def fds_at_rest_held(listings):
    """Every job ended, the server holds no more sockets, files or pipes than
    it held at its start. Threads come and go with its pools, each with its
    eventfd, and are left out."""
    start, end = listings.get("start"), listings.get("end")
    if start is None or end is None:
        return False
    kept = lambda listing: sum(count for target, count in listing.items() if target not in ("eventfd", "threads"))
    return kept(end) <= kept(start)


def mib(kib):
    return f"{kib / 1024:.1f} MiB" if kib else "-"


def percent(value):
    return "-" if value is None else f"{100 * value:+.1f} %"


def print_report(base, soak, minutes, split):
    rows = [
        ("run length (s)", lambda f: f"{f['duration']:.0f}"),
        ("server runs (journal)", lambda f: str(f["server_runs"])),
        ("frames submitted", lambda f: str(f["submitted"])),
        ("frames stored", lambda f: str(f["stored"])),
        ("frames stored, by the journal", lambda f: str(f["in_journal"])),
        ("frames in the output folder (whole JPEGs)", lambda f: str(f["on_disk"])),
        ("stored more than once (journal)", lambda f: str(f["twice"])),
        ("stored more than once (server log)", lambda f: str(f["log_twice"])),
        ("frames failed", lambda f: str(f["failed"])),
        ("failed though a run rendered them", lambda f: str(len(f["failed_rendered"]))),
        ("stored, but the file is empty or cut short", lambda f: str(f["broken"])),
        ("frames lost (those included)", lambda f: str(f["lost"])),
        ("frames dropped by the cancel", lambda f: str(f["dropped"])),
        ("jobs ended", lambda f: str(len(f["ended"]))),
        ("jobs not ended", lambda f: str(len(f["unended"]))),
        ("all jobs, first submission to last end (s)", lambda f: "-" if f["span"] is None else f"{f['span']:.1f}"),
        ("longest idle of a free worker, frames waiting (s)",
         lambda f: f"{f['idle']['seconds']:.1f}" + (f" ({f['idle']['worker']} at {f['idle']['at']:.0f} s)"
                                                    if f["idle"]["worker"] else "")),
        ("server peak memory (RSS)", lambda f: mib(f["server_peak"])),
        ("server growth, first to last quarter of its life", lambda f: percent(f["server_growth"])),
        ("worker peak memory (RSS, largest)", lambda f: mib(f["worker_peak"])),
        ("worker growth, first to last quarter (largest)", lambda f: percent(f["worker_growth"])),
        ("server open fds", lambda f: ", ".join(f"{where} {count}" for where, count in f["fds"])),
        ("server most open fds, first / last quarter of its life",
         lambda f: ", ".join(f"{first} / {last}" for first, last in f["fd_ceilings"]) or "-"),
    ]
    for kind in KINDS:
        rows.append((f"console lines \"{kind}\": server / workers",
                     lambda f, kind=kind: f"{f['server_kinds'][kind]} / {f['worker_kinds'][kind]}"))
    print()
    print(f"Chaos soak: SOAK_MINUTES={minutes} ({split})")
    width = max(len(label) for label, _ in rows)
    column = max(len("baseline"), *(len(value(base)) for _, value in rows))
    print(f"{'':<{width}}  {'baseline':<{column}}  faults")
    for label, value in rows:
        print(f"{label:<{width}}  {value(base):<{column}}  {value(soak)}")
    if base["span"] and soak["span"]:
        print(f"Slowdown (all jobs, faults / baseline): {soak['span'] / base['span']:.2f} x")
    per_job = [f"{label} {soak['spans'][label] / base['spans'][label]:.2f}" for label in base["spans"]
               if label in soak["spans"] and base["spans"][label] > 0]
    if per_job:
        print("Slowdown per job (submission to end): " + ", ".join(per_job))
    for name, result in (("baseline", base), ("faults", soak)):
        print(f"{name}: jobs ended: {'; '.join(result['ended']) or '-'}")
        if result["unended"]:
            print(f"{name}: jobs not ended: {'; '.join(result['unended'])}")
        if result["failed_reasons"]:
            print(f"{name}: reasons of the failed frames: "
                  + "; ".join(f"{count} x {reason}" for reason, count in result["failed_reasons"].most_common(6)))
        if result["failed_rendered"]:
            print(f"{name}: failed though a run rendered them: {', '.join(result['failed_rendered'][:10])}")
        opened = fd_change(result["fd_listings"])
        if opened:
            print(f"{name}: server fds at the end against the start: {opened}")
        for side in ("server", "worker"):
            for kind in KINDS:
                shapes = result[f"{side}_shapes"][kind]
                if shapes:
                    print(f"{name}: {side} \"{kind}\": "
                          + " | ".join(f"{count} x {shape}" for shape, count in shapes.most_common(3)))
    ratio = soak["span"] / base["span"] if base["span"] and soak["span"] else None
    goals = [("0 lost", soak["lost"] == 0), ("0 stored twice", soak["twice"] == 0 and soak["log_twice"] == 0),
             ("every job ends", not soak["unended"]),
             ("only frames whose every run crashed or hung fail", not soak["failed_rendered"]),
             ("no free worker idle over 10 s while frames wait", soak["idle"]["seconds"] <= 10),
             ("slowdown at most 1.15 x", ratio is not None and ratio <= 1.15),
             ("server memory growth within 10 %", soak["server_growth"] is not None and soak["server_growth"] <= 0.10),
             ("no fd growth", fds_at_rest_held(soak["fd_listings"]))]
    print("Goals under faults: " + "; ".join(f"{goal}: {'met' if met else 'NOT met'}" for goal, met in goals))
