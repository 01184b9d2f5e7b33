"""The speed targets: which benchmark measures each, and against what. scripts/bench runs this.

usage: report.py programs FILTER         lists the programs that the matching rows need
       report.py table FILTER FOLDER     runs them from FOLDER and prints the table
"""

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path


@dataclass
class Figure:
    """A field of the runs whose names match, or by default their time in ms. Of several, the worst counts."""

    runs: str
    field: str = "real_time"
    scale: float = 1
    worst: callable = max

    def read(self, results):
        matching = [run for run in results if re.match(self.runs, run["name"])]
        if not matching or any(run.get("error_occurred") for run in matching):
            raise LookupError(next(filter(None, (run.get("error_message") for run in matching)), "no result"))
        return self.worst(self.value_of(run) for run in matching) * self.scale

    def value_of(self, run):
        milliseconds = {"ns": 1e-6, "us": 1e-3, "ms": 1, "s": 1e3}[run["time_unit"]]
        return run[self.field] * (milliseconds if self.field == "real_time" else 1)


@dataclass
class Target:
    text: str
    holds: callable  # Of the measured figure and the reference's.


def under(limit):
    return Target(f"under {limit} {{unit}}", lambda measured, _: measured < limit)


def at_least(limit):
    return Target(f"{limit} {{unit}} or more", lambda measured, _: measured >= limit)


def within(times):
    text = "no slower" if times == 1 else f"within {times} times"
    return Target(text, lambda measured, reference: measured <= reference * times)


def faster(times):
    return Target(f"{times} times as fast", lambda measured, reference: measured * times <= reference)


def no_growth(slack=0):
    text = f"no growth (to {slack} {{unit}})" if slack else "no growth"
    return Target(text, lambda measured, reference: measured <= reference + slack)


@dataclass
class Row:
    what: str
    program: str
    measured: Figure
    unit: str
    target: Target
    reference_name: str = ""
    reference: Figure = None

    def figures(self):
        return filter(None, [self.measured, self.reference])


def throughput(runs):
    return Figure(runs, "bytes_per_second", 1e-6, worst=min)


def growth(what, field, unit, slack=0):
    after_100, after_1000 = (Figure("ThousandTasks", f"{field}_{tasks}") for tasks in (100, 1000))
    return Row(f"{what} after 1,000 tasks", "soak_bench", after_1000, unit, no_growth(slack),
               "after 100", after_100)


ROWS = [
    Row("job inserted to job claimed, median", "queue_bench",
        Figure("InsertToClaim", "median_ms"), "ms", within(1.2),
        "a bare loop on libpq", Figure("InsertToClaim", "bare_loop_ms")),
    Row("a whole task, median", "worker_bench", Figure("WholeTask", "median_ms"), "ms", within(1.5),
        "plain git", Figure("WholeTask", "plain_git_ms")),
    Row("64 tasks on 8 repositories at concurrency 8", "worker_bench",
        Figure("SixtyFourTasks/8", scale=1e-3), "s", faster(4),
        "concurrency 1", Figure("SixtyFourTasks/1", scale=1e-3)),
    Row("64 tasks of 3 s on 16 repositories, four workers at concurrency 4", "worker_bench",
        Figure("SeveralWorkers/4/", scale=1e-3), "s", faster(3),
        "one worker", Figure("SeveralWorkers/1/", scale=1e-3)),
    Row("a task that waits for its repository, claimed after the lock is freed, four workers", "worker_bench",
        Figure("SeveralWorkers/4/", "claimed_after_ms"), "ms", under(1000)),
    Row("start to /ready, median", "worker_bench", Figure("StartToReady", "median_ms"), "ms", under(100)),
    Row("idle worker, resident memory", "soak_bench", Figure("Idle", "resident_MB"), "MB", under(16)),
    Row("idle worker, share of a core", "soak_bench", Figure("Idle", "core_percent"), "%", under(0.1)),
    growth("resident memory", "resident_MB", "MB", slack=1),
    growth("threads", "threads", ""),
    growth("descriptors, besides database and HTTP connections,", "descriptors", ""),
    Row("database connections after 1,000 tasks", "soak_bench", Figure("ThousandTasks", "connections_1000"),
        "", Target("fewer than the pool's 32", lambda measured, _: measured < 32),
        "after 100", Figure("ThousandTasks", "connections_100")),
    Row("HTTP connections after 1,000 tasks", "soak_bench", Figure("ThousandTasks", "http_connections_1000"),
        "", Target("at most the pool's 100", lambda measured, _: measured <= 100),
        "after 100", Figure("ThousandTasks", "http_connections_100")),
    Row("HTTP connections to one host after 1,000 tasks", "soak_bench",
        Figure("ThousandTasks", "http_to_one_host_1000"), "",
        Target("at most the pool's 16", lambda measured, _: measured <= 16),
        "after 100", Figure("ThousandTasks", "http_to_one_host_100")),
    Row("redacting 200 secrets in 100 MB", "redactor_bench", Figure("Redact"), "ms", within(4),
        "`rg -c -F -f`", Figure("Ripgrep")),
    Row("parsing 100 MB of agent output, slowest shape", "agent_output_bench",
        throughput(r"ParseOutput/.*/100$"), "MB/s", at_least(200)),
    Row("memory for an agent that prints 100 MiB, worst shape", "agent_memory_bench",
        Figure("Flooding(Agent|Pi|StandardError)|PiWithHugeAnswers", "grown_MiB"), "MiB", under(300)),
    Row("repository map of 500 files", "context_bench", Figure("MapSourceTree"), "ms", under(100)),
    Row("idle image watch on 5,000 screenshots, share of a core", "imagewatch_bench",
        Figure("IdleWatch", "core_percent"), "%", under(1)),
    Row("listing 500 skills", "skills_bench", Figure("ListFiveHundredSkills"), "ms", under(150)),
    Row("saving an artifact in a result folder beside 20 unchanged files of 5 MB", "artifacts_bench",
        Figure("SaveUnchangedFolder"), "ms", within(0.2), "`openssl dgst -sha256`", Figure("OpensslDigest")),
    Row("task list among 10,000 tasks, slowest page", "task_list_bench", Figure("TaskList"), "ms", under(20)),
    Row("transcribing 30 s of speech, base-sized model loaded", "dictation_bench",
        Figure("TranscribeThirtySeconds", "ours_ms"), "ms", within(1.2),
        "whisper-cli, less its load time", Figure("TranscribeThirtySeconds", "whisper_cli_ms")),
    Row("a 50 MiB upload answered 503", "dictation_bench", Figure("RefuseFiftyMebibytes", "ours_ms"), "ms",
        within(2), "a route that only reads it", Figure("RefuseFiftyMebibytes", "reading_ms")),
    Row("downloading a 574 MB model from loopback", "dictation_bench", Figure("DownloadLargeModel", "ours_ms"), "ms",
        within(1.3), "curl and sha256sum", Figure("DownloadLargeModel", "curl_sha256sum_ms")),
    Row("a task's diff of 50 MB for the agent, 200 secrets registered", "assistant_diff_bench", Figure("TaskDiff"),
        "ms", within(2), "`git diff --stat` and `git diff`", Figure("PlainGit")),
    Row("hybrid recall over 20,000 embedded memories", "memory_bench", Figure("HybridRecall"), "ms", within(1.5),
        "its vector statement alone in psql", Figure("VectorStatementInPsql", "real_time")),
    Row("the lint of 5,000 embedded memories", "lint_bench", Figure("LintFiveThousand"), "ms", within(1.5),
        "its nearest-neighbour query alone", Figure("NearestNeighbourQuery")),
    Row("ingesting 100,000 corpus chunks afresh", "corpus_bench", Figure("IngestAfresh"), "ms", within(3),
        "a COPY of the same rows into a fresh partition", Figure("CopyOfTheSameRows")),
    Row("ingesting the same corpus again, unchanged", "corpus_bench", Figure("IngestUnchanged"), "ms", within(2),
        "one INSERT … SELECT of the whole generation", Figure("InsertSelectOfTheGeneration")),
    Row("corpus search of 2,000 files (40 MB)", "corpus_bench", Figure("SearchWithFreshness"), "ms", within(1),
        "`openssl dgst -sha256` over the files", Figure("OpensslDigestOfTheFiles")),
    Row("corpus search of 500 files of many short lines (17 MB), lexical lane", "corpus_bench",
        Figure("SearchShortLines"), "ms", within(1), "`openssl dgst -sha256` over the files",
        Figure("OpensslDigestOfShortLines")),
    Row("corpus vector lane over 100,000 chunks", "corpus_bench", Figure("SearchWithVectors"), "ms",
        within(1.5), "its vector statement alone in psql", Figure("VectorStatementInPsql")),
    Row("a webhook delivery of 8 MiB of short strings", "webhook_bench", Figure("WebhookDelivery"), "ms",
        within(12), "one read and one compact write", Figure("ReadAndWrite")),
    Row("checking a 5 MiB step document against the plan contract", "workflow_bench", Figure("CheckDoc"), "ms",
        within(10), "`wc -w`", Figure("WordCount")),
    Row("preflight of a change of 2,000 files", "preflight_bench", Figure("Preflight2000Files"), "ms", within(5),
        "one `git diff -U0` of the same range", Figure("GitDiffU0")),
    Row("searching 1 GB of session logs", "scanner_bench", Figure("ScanSessions"), "ms", within(0.7),
        "`rg -j8 -i -F`", Figure("RipgrepSessions")),
    Row("searching 1 GB of session logs of long lines over eight letters", "scanner_bench",
        Figure("ScanFewLetters"), "ms", within(0.7), "`rg -j8 -i -F`", Figure("RipgrepFewLetters")),
    Row("quorvantelisk-mcp from spawn to its list of tools", "bridges_bench", Figure("ListToolsFromSpawn"), "ms",
        within(2), "`curl --version`", Figure("CurlVersion")),
    Row("Pi from spawn to its first answer, in its sandbox, median", "pi_sandbox_bench",
        Figure("PiStartByTurns", "sandboxed_ms"), "ms", within(1.2), "outside it, by turns",
        Figure("PiStartByTurns", "plain_ms")),
    Row("searching 1 GB of session logs, peak memory", "scanner_bench",
        Figure("ScanSessions", "peak_MB"), "MB", under(32)),
    Row("session search over 600 transcripts of four programs (1 GB)", "sessions_bench",
        Figure("SessionSearch", "route_ms"), "ms", within(1.5), "quorvantelisk-sessions alone, by turns",
        Figure("SessionSearch", "scanner_ms")),
    Row("listing 60 of 5,000 Claude Code sessions, heads cached", "sessions_bench", Figure("ClaudeList"), "ms",
        within(3), "`find` printing their times and sizes", Figure("FindTimesAndSizes")),
    Row("backup of a 5 GiB folder of text and binary files", "backup_bench", Figure("Create/5"), "ms",
        within(1.3), "`tar -c | gzip -6`", Figure("TarGzip/5")),
    Row("verifying that backup", "backup_bench", Figure("Verify/5"), "ms", within(1.2), "`sha256sum`",
        Figure("Sha256sum/5")),
    Row("extracting that backup", "backup_bench", Figure("Extract/5"), "ms", within(1.3), "`gzip -dc | tar -x`",
        Figure("GunzipTar/5")),
    Row("backup, verify and extract of 5 GiB, peak memory", "backup_bench",
        Figure("(Create|Verify|Extract)/5", "peak_MiB"), "MiB", under(64)),
    Row("the same peak memory at 5 GiB", "backup_bench", Figure("(Create|Verify|Extract)/5", "peak_MiB"), "MiB",
        no_growth(4), "at 1 GiB", Figure("(Create|Verify|Extract)/1", "peak_MiB")),
    Row("a process's identity with 1,000 other processes", "desktop_bench", Figure("ProcessInfoAmongThousand"),
        "ms", within(1.5), "with none", Figure("ProcessInfoAlone")),
    Row("the log tail of a failure with a 1 GB worker.log", "desktop_bench", Figure("LogTailGigabyte"), "ms",
        within(2), "with a 64 KiB one", Figure("LogTailSmall")),
    Row("idle desktop shell with its services up, share of a core", "desktop_bench",
        Figure("IdleShell", "shell_core_percent"), "%", within(2),
        "its idle worker", Figure("IdleShell", "worker_core_percent")),
]


def run_program(path, rows):
    """Runs what the rows need of one program. One that fails gives no results."""
    print(f"running {path.name}", file=sys.stderr)
    wanted = "|".join(figure.runs for row in rows for figure in row.figures())
    run = subprocess.run([path, f"--benchmark_filter=^({wanted})", "--benchmark_format=json"],
                         stdout=subprocess.PIPE, check=False)
    return json.loads(run.stdout)["benchmarks"] if run.returncode == 0 and run.stdout else []


def amount(value, unit):
    digits = f"{value:.0f}" if value >= 100 else f"{value:.3g}"
    return f"{digits} {unit}".strip()


def judge(row, results):
    """The cells of a row."""
    target = row.target.text.format(unit=row.unit)
    try:
        measured = row.measured.read(results)
        reference = row.reference and row.reference.read(results)
    except LookupError as failure:
        return [row.what, f"failed: {failure}", row.reference_name, target, "**missed**"]
    beside = f"{row.reference_name}: {amount(reference, row.unit)}" if row.reference else ""
    verdict = "met" if row.target.holds(measured, reference) else "**missed**"
    return [row.what, amount(measured, row.unit), beside, target, verdict]


def print_table(rows, folder):
    """Returns whether every target was met."""
    load_before = os.getloadavg()[0]
    results = {program: run_program(folder / program, [row for row in rows if row.program == program])
               for program in programs_of(rows)}
    table = [judge(row, results[row.program]) for row in rows]
    for cells in [["What", "Measured", "Reference", "Must reach", "Result"], ["---"] * 5, *table]:
        # A bar inside a cell, as in a pipeline, would end it.
        print(f"| {' | '.join(cell.replace('|', chr(92) + '|') for cell in cells)} |")
    print(f"\n{os.cpu_count()} cores; load average {load_before:.1f} before the run "
          f"and {os.getloadavg()[0]:.1f} after it.")
    return all(cells[-1] == "met" for cells in table)


def programs_of(rows):
    return list(dict.fromkeys(row.program for row in rows))


def select(pattern):
    try:
        rows = [row for row in ROWS if re.search(pattern, row.what) or re.search(pattern, row.program)]
    except re.error as fault:
        sys.exit(f'error: "{pattern}" is no regular expression: {fault}')
    return rows or sys.exit(f'error: no benchmark matches "{pattern}"')


if __name__ == "__main__":
    match sys.argv[1:]:
        case ["programs", pattern]:
            print(*programs_of(select(pattern)))
        case ["table", pattern, folder]:
            sys.exit(0 if print_table(select(pattern), Path(folder)) else 1)
        case _:
            sys.exit(__doc__)
