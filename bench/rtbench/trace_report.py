# SPDX-License-Identifier: MIT
"""`trace-cmd report -N -t` text read into Event records, in time order.
Only the events that the recording enables, and the recorder's own
markers, become records; any other line is left out."""

import dataclasses
import re

MARK = "sched-trace:"


@dataclasses.dataclass(frozen=True)
class Event:
    """One event. `cur` and `cur_comm` are the thread that was current when
    it was recorded; the fields of the event itself may name another one
    (`pid`, `comm`). Fields that the kind of event lacks stay None."""
    ts: int  # ns
    cpu: int
    cur: int
    cur_comm: str
    event: str  # sched_switch, sched_waking, ..., sys_enter_<call>, mark
    prev_comm: str = None
    prev_pid: int = None
    prev_prio: int = None
    prev_state: str = None
    next_comm: str = None
    next_pid: int = None
    next_prio: int = None
    comm: str = None
    pid: int = None
    prio: int = None
    target_cpu: int = None
    oldprio: int = None
    newprio: int = None
    sig: int = None
    call: str = None  # the syscall, for sys_enter_ and sys_exit_
    uaddr: int = None  # futex arguments
    op: int = None
    ret: int = None  # a syscall's result
    text: str = None  # a marker's text, without MARK


_LINE = re.compile(r"^\s*(?P<comm>.*?)-(?P<pid>\d+)\s+\[(?P<cpu>\d+)\]\s+(?:[\w.]{4,6}\s+)?"
                   r"(?P<ts>\d+\.\d+):\s+(?P<event>\w+):\s*(?P<body>.*)$")
_SWITCH = re.compile(r"prev_comm=(?P<prev_comm>.*) prev_pid=(?P<prev_pid>-?\d+) "
                     r"prev_prio=(?P<prev_prio>-?\d+) prev_state=(?P<prev_state>\S+) ==> "
                     r"next_comm=(?P<next_comm>.*) next_pid=(?P<next_pid>-?\d+) "
                     r"next_prio=(?P<next_prio>-?\d+)")
_WAKE = re.compile(r"comm=(?P<comm>.*) pid=(?P<pid>-?\d+) prio=(?P<prio>-?\d+)"
                   r"(?: target_cpu=(?P<target_cpu>\d+))?")
_PI = re.compile(r"comm=(?P<comm>.*) pid=(?P<pid>-?\d+) oldprio=(?P<oldprio>-?\d+) "
                 r"newprio=(?P<newprio>-?\d+)")
_SIGNAL = re.compile(r"sig=(?P<sig>\d+) .*comm=(?P<comm>.*) pid=(?P<pid>\d+)")
_ARG = re.compile(r"(\w+): (0x[0-9a-f]+|-?\d+)")
_TEXT_FIELDS = ("prev_comm", "prev_state", "next_comm", "comm")
_BY_PATTERN = {"sched_switch": _SWITCH, "sched_waking": _WAKE, "sched_wakeup": _WAKE,
               "sched_wakeup_new": _WAKE, "sched_pi_setprio": _PI}


def _typed(fields):
    return {k: (v if k in _TEXT_FIELDS or v is None else int(v)) for k, v in fields.items()}


def _signed64(text):
    value = int(text, 16) if text.startswith("0x") else int(text)
    return value - (1 << 64) if value >= 1 << 63 else value


def _fields(name, body):
    """The fields of an event `name` from its `body`, or None when the
    event is not one of ours."""
    if name in _BY_PATTERN:
        found = _BY_PATTERN[name].match(body)
        return _typed(found.groupdict()) if found else None
    if name == "signal_generate":
        found = _SIGNAL.search(body)
        return _typed(found.groupdict()) if found else None
    if name.startswith("sys_enter_"):
        args = {k: _signed64(v) for k, v in _ARG.findall(body)}
        return {"call": name[len("sys_enter_"):], "uaddr": args.get("uaddr"), "op": args.get("op")}
    if name.startswith("sys_exit_"):
        return {"ret": _signed64(body.split()[0]) if body.split() else 0,
                "call": name[len("sys_exit_"):]}
    return None


def _marker(name, body):
    """The text of one of our markers, or None."""
    if name not in ("print", "tracing_mark_write") and not body.startswith("tracing_mark_write"):
        return None
    text = body.split("tracing_mark_write:", 1)[-1].strip()
    return text[len(MARK):].strip() if text.startswith(MARK) else None


def parse_line(line):
    """One line of `trace-cmd report -N` -> Event, or None for a header, a
    marker not ours or an event not recorded on purpose."""
    match = _LINE.match(line)
    if not match:
        return None
    seconds, _, fraction = match["ts"].partition(".")
    common = {"ts": int(seconds) * 1_000_000_000 + int(fraction.ljust(9, "0")[:9]),
              "cpu": int(match["cpu"]), "cur": int(match["pid"]),
              "cur_comm": match["comm"].strip(), "event": match["event"]}
    text = _marker(match["event"], match["body"])
    if text is not None:
        return Event(**dict(common, event="mark", text=text))
    fields = _fields(match["event"], match["body"])
    return None if fields is None else Event(**common, **fields)


def count_events(text):
    """The lines of the text that are events of any kind."""
    return sum(1 for line in text.splitlines() if _LINE.match(line))


def parse_report(text):
    """The whole text -> events in time order (stable for equal stamps)."""
    events = [e for e in (parse_line(line) for line in text.splitlines()) if e is not None]
    events.sort(key=lambda e: e.ts)
    return events
