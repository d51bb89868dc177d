"""Finding crownmap and treematch, reading their option tables and running them.

The programs are looked for in the folder of the provider's setting, then on
PATH, then in the build folder of the project the plugin belongs to.
"""

import json
import os
import queue
import re
import shutil
import signal
import subprocess
import threading

FOLDER_SETTING = 'TREE_TOPS_PROGRAM_FOLDER'


def configured_folder():
    try:
        from processing.core.ProcessingConfig import ProcessingConfig
        return ProcessingConfig.getSetting(FOLDER_SETTING) or ''
    except ImportError:
        return ''


def build_folders():
    """bin/ of the project's build folders, for a plugin linked from the project."""
    project = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))
    return [os.path.join(project, name, 'bin') for name in ('build', 'build-release')]


def find_program(name):
    """The program's path, or None."""
    folder = configured_folder()
    if folder:
        candidate = os.path.join(folder, name)
        if os.access(candidate, os.X_OK):
            return candidate
    on_path = shutil.which(name)
    if on_path:
        return on_path
    for folder in build_folders():
        candidate = os.path.join(folder, name)
        if os.access(candidate, os.X_OK):
            return candidate
    return None


def program_environment():
    """Numbers with a decimal point whatever QGIS's regional settings."""
    env = dict(os.environ)
    env.pop('LC_ALL', None)
    env['LC_NUMERIC'] = 'C'
    return env


def options_table(program):
    """The program's --options-json, or None when it has none (an older build)."""
    try:
        done = subprocess.run([program, '--options-json'], capture_output=True, timeout=30,
                              env=program_environment(), check=False)
    except (OSError, subprocess.TimeoutExpired):
        return None
    if done.returncode != 0:
        return None
    try:
        table = json.loads(done.stdout.decode('utf-8'))
    except ValueError:
        return None
    return table if valid_table(table) else None


def valid_table(table):
    """A table the algorithms can be built from: its entries are checked one by one later."""
    return isinstance(table, dict) and isinstance(table.get('options'), list)


def command_table(table, command):
    """The options of a subcommand of the table, or None."""
    commands = table.get('commands', [])
    for sub in commands if isinstance(commands, list) else []:
        if isinstance(sub, dict) and sub.get('name') == command and valid_table(sub):
            return sub
    return None


class Cancelled(Exception):
    pass


class Failed(Exception):
    pass


PROGRESS = re.compile(r'^(\w+): (.*), (\d+) %, ')
# CLI11's advice after a refused command line: the plugin built that command line, not the user.
HELP_ADVICE = re.compile(r'^Run with --help( or --help-all)? for more information\.?$')


def _read_lines(stream, lines):
    for raw in iter(stream.readline, b''):
        lines.put(raw.decode('utf-8', 'replace').rstrip('\r\n'))
    lines.put(None)


def remove_staging_of(pid, folder):
    """Removes what a killed process left in folder: its staged "*.partial-...-PID-N" entries."""
    if not folder or not os.path.isdir(folder):
        return
    own = re.compile(r'\.partial-(.*-)?%d-\d+$' % pid)
    for entry in os.listdir(folder):
        if own.search(entry):
            path = os.path.join(folder, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            else:
                try:
                    os.remove(path)
                except OSError:
                    pass


def run(arguments, feedback, stdout_path=None, output_folder=None, stages=None):
    """Runs the program; its progress lines ("name: message, N %, ...") drive feedback, each
    step's message shown once; its other lines are shown when it ends well.

    stages maps the first word of a progress message to its share (start, end) of
    the progress bar. Cancel kills the program and removes its staged files from
    output_folder; raises Cancelled then, Failed with the program's messages
    when it exits with an error. Returns the program's other lines.
    """
    feedback.pushCommandInfo(' '.join(_quoted(a) for a in arguments))
    out = open(stdout_path, 'wb') if stdout_path else subprocess.DEVNULL
    try:
        process = subprocess.Popen(arguments, stdout=out, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   env=program_environment(), start_new_session=True)
    except OSError as e:
        if stdout_path:
            out.close()
        raise Failed('%s cannot be started: %s' % (arguments[0], e))
    lines = queue.Queue()
    reader = threading.Thread(target=_read_lines, args=(process.stderr, lines), daemon=True)
    reader.start()
    messages = []
    shown_step = None
    try:
        ended = False
        while not ended:
            if feedback is not None and feedback.isCanceled():
                _stop(process)
                remove_staging_of(process.pid, output_folder)
                raise Cancelled()
            try:
                line = lines.get(timeout=0.1)
            except queue.Empty:
                continue
            if line is None:
                ended = True
                continue
            progress = PROGRESS.match(line)
            if progress:
                share, step = _share(progress.group(2), int(progress.group(3)), stages)
                if step != shown_step:
                    shown_step = step
                    feedback.setProgressText(shown_step)
                feedback.setProgress(share)
            elif ': warning: ' in line:
                feedback.pushWarning(line)
            elif line.strip() and not HELP_ADVICE.match(line.strip()):
                messages.append(line)
        code = process.wait()
        reader.join()
    finally:
        process.stderr.close()
        if process.poll() is None:
            _stop(process)
        if stdout_path:
            out.close()
    if code != 0:
        raise Failed('\n'.join(messages) or '%s ended with status %d' % (os.path.basename(arguments[0]), code))
    for line in messages:
        feedback.pushInfo(line)
    return messages


def _share(message, percent, stages):
    """(progress, the step's text): stages a map of the message's first word to its share, or a
    callable that gives both."""
    if callable(stages):
        return stages(message, percent)
    if not stages:
        return percent, message
    start, end = stages.get(message.split(' ')[0].rstrip(','), stages.get('', (0, 100)))
    return start + (end - start) * percent / 100.0, message


class DateStages:
    """The progress of crownmap change: the first date's run, the second's, then the change, each
    run's own steps from 0 to 100 % shown as "First date: tops"."""
    PHASES = (('first date', 'First date', 0, 45), ('second date', 'Second date', 45, 90),
              ('change', 'Change', 90, 100))

    def __init__(self):
        self.phase = 0
        self.ended = False

    def __call__(self, message, percent):
        for i, (start_message, _, _, _) in enumerate(self.PHASES):
            if message.startswith(start_message) and i >= self.phase:
                self.phase, self.ended = i, False
        if self.ended and self.phase < 2 and message.startswith('plan'):
            # A run's steps begin again: the next date's (its own message may have been left out).
            self.phase, self.ended = self.phase + 1, False
        if self.phase < 2 and message.startswith('outputs') and percent >= 100:
            self.ended = True
        _, title, start, end = self.PHASES[self.phase]
        step = message if any(message.startswith(p[0]) for p in self.PHASES) else '%s: %s' % (title, message)
        return start + (end - start) * percent / 100.0, step[0].upper() + step[1:]


def _stop(process):
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        process.kill()
        process.wait()


def _quoted(argument):
    return argument if re.match(r'^[\w@%+=:,./-]+$', argument) else "'" + argument.replace("'", "'\\''") + "'"
