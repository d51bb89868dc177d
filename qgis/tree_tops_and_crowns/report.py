"""The report of a tune: an HTML page of tune.json (the choice, its scores, the folds) and
tune.csv (every candidate), with a chart of F against the height limit per kernel."""

import csv
import html
import json
import math
import re

SHOWN = 10
COLOURS = ['#1b9e77', '#d95f02', '#7570b3', '#e7298a', '#66a61e', '#e6ab02', '#a6761d', '#666666']
SCORE_COLUMNS = [('reference', 'Reference trees'), ('detected', 'Tops'), ('matched', 'Matched'),
                 ('f_score', 'F'), ('precision', 'Precision'), ('recall', 'Recall'), ('count_bias', 'Count bias'),
                 ('mean_height_difference_m', 'Mean height difference (m)')]


def _number(value, digits=3):
    if value is None or value == 'NA':
        return 'NA'
    if isinstance(value, int):
        return str(value)
    return '%.*f' % (digits, float(value))


def _weights(weights):
    return ','.join('%g' % w for w in weights)


def _window(settings):
    """The variable window of a tune.json's settings or a tune.csv row, None for the cleanup."""
    if settings.get('window'):
        return settings['window']
    if settings.get('window_a') is not None and settings.get('window_b') is not None:
        return [settings['window_a'], settings['window_b']]
    return None


def _cleanup(settings):
    """How the tops were thinned: the cleanup's weights, or the variable window (which uses none)."""
    window = _window(settings)
    if window:
        return 'window %s' % _weights(window)
    weights = settings['weights'] if 'weights' in settings else [
        settings['weight_allometry'], settings['weight_slope_breaks'], settings['weight_semivariance']]
    return 'weights %s' % _weights(weights)


def _quoted(text):
    return text if re.match(r'^[\w@%+=:,./-]+$', text) else "'" + text.replace("'", "'\\''") + "'"


def read_table(path):
    """tune.csv's rows as dicts, numbers as numbers (NA as None), in the order of the ranking."""
    rows = []
    with open(path, encoding='utf-8', newline='') as f:
        for row in csv.DictReader(f):
            converted = {}
            for key, value in row.items():
                if key == 'kernel':
                    converted[key] = value
                else:
                    converted[key] = None if value == 'NA' else float(value)
            rows.append(converted)
    return rows


def command_lines(chosen, chm, settings_path):
    window = _window(chosen)
    first = 'crownmap %s OUTDIR --kernel %s --min-height %g %s' % (
        _quoted(chm), chosen['kernel'], chosen['min_height'],
        '--window %s' % _weights(window) if window else '--weights %s' % _weights(chosen['weights']))
    # The crown limits that follow the height limit, where the tune.json holds them.
    if 'flood_limit' in chosen:
        first += ' --flood-limit %g' % chosen['flood_limit']
    if 'min-height' in (chosen.get('grow') or {}):
        first += ' --grow-min-height %g' % chosen['grow']['min-height']
    return [first, 'crownmap %s OUTDIR --settings %s' % (_quoted(chm), _quoted(settings_path))]


def chart(rows, chosen, width=640, height=300):
    """An inline SVG: for each kernel the best F over the weight sets at each height limit."""
    best = {}
    for row in rows:
        if row.get('f_score') is None:
            continue
        key = (row['kernel'], row['min_height'])
        best[key] = max(best.get(key, 0.0), row['f_score'])
    if not best:
        return '<p>No candidate has an F-score.</p>'
    kernels = sorted({k for k, _ in best}, key=lambda k: [r['kernel'] for r in rows].index(k))
    heights = sorted({h for _, h in best})
    low, high = heights[0], heights[-1] if heights[-1] > heights[0] else heights[0] + 1.0
    f_high = max(1e-9, max(best.values()))
    f_top = min(1.0, (int(f_high * 10) + 1) / 10.0)
    left, right, top, bottom = 50, 150, 15, 40
    plot_w, plot_h = width - left - right, height - top - bottom

    def x(h):
        return left + (h - low) / (high - low) * plot_w

    def y(f):
        return top + (1.0 - f / f_top) * plot_h
    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" font-family="sans-serif" '
             'font-size="11">' % (width, height)]
    for i in range(6):
        f = f_top * i / 5
        parts.append('<line x1="%d" x2="%d" y1="%.1f" y2="%.1f" stroke="#ddd"/>' % (left, left + plot_w, y(f), y(f)))
        parts.append('<text x="%d" y="%.1f" text-anchor="end">%.2f</text>' % (left - 5, y(f) + 4, f))
    # Ticks at a round step: 1, 2 or 5 times a power of ten, some five over the range.
    step = 10 ** math.floor(math.log10((high - low) / 5))
    step *= next(m for m in (1, 2, 5, 10) if (high - low) / (step * m) <= 6)
    h = math.ceil(low / step) * step
    while h <= high + 1e-9:
        parts.append('<text x="%.1f" y="%d" text-anchor="middle">%g</text>' % (x(h), top + plot_h + 15, round(h, 6)))
        h += step
    parts.append('<text x="%d" y="%d" text-anchor="middle">height limit (m)</text>'
                 % (left + plot_w / 2, height - 5))
    parts.append('<text x="12" y="%d" transform="rotate(-90 12 %d)" text-anchor="middle">F (best of the weight sets)'
                 '</text>' % (top + plot_h / 2, top + plot_h / 2))
    parts.append('<rect x="%d" y="%d" width="%d" height="%d" fill="none" stroke="#888"/>'
                 % (left, top, plot_w, plot_h))
    for i, kernel in enumerate(kernels):
        colour = COLOURS[i % len(COLOURS)]
        points = ' '.join('%.1f,%.1f' % (x(h), y(best[(kernel, h)])) for h in heights if (kernel, h) in best)
        parts.append('<polyline fill="none" stroke="%s" stroke-width="1.5" points="%s"/>' % (colour, points))
        parts.append('<line x1="%d" x2="%d" y1="%d" y2="%d" stroke="%s" stroke-width="2"/>'
                     % (left + plot_w + 10, left + plot_w + 30, top + 10 + 16 * i, top + 10 + 16 * i, colour))
        parts.append('<text x="%d" y="%d">%s</text>' % (left + plot_w + 35, top + 14 + 16 * i, html.escape(kernel)))
    if chosen and (chosen['kernel'], chosen['min_height']) in best:
        cx, cy = x(chosen['min_height']), y(best[(chosen['kernel'], chosen['min_height'])])
        parts.append('<circle cx="%.1f" cy="%.1f" r="4" fill="none" stroke="black" stroke-width="1.5"/>' % (cx, cy))
        parts.append('<text x="%d" y="%d">○ chosen</text>' % (left + plot_w + 10, top + 14 + 16 * len(kernels)))
    parts.append('</svg>')
    return '\n'.join(parts)


def _table(header, rows):
    head = ''.join('<th>%s</th>' % html.escape(h) for h in header)
    body = ''.join('<tr>%s</tr>' % ''.join('<td>%s</td>' % html.escape(str(c)) for c in row) for row in rows)
    return '<table><tr>%s</tr>%s</table>' % (head, body)


def _candidate_row(rank, row):
    return [rank, row['kernel'], '%g' % row['min_height'], _cleanup(row), _number(row.get('f_score')),
            _number(row.get('precision')), _number(row.get('recall')), _number(row.get('count_bias'))]


def summary_lines(record, rows, chm, settings_path):
    """The log's summary: the same as the report's head."""
    chosen = record['parameters']
    scores = record.get('scores', {})
    all_f = scores.get('all_plots', {}).get('f_score')
    cv_f = scores.get('cross_validated', {}).get('f_score')
    lines = ['Chosen settings: kernel %s, height limit %g m, %s' % (
        chosen['kernel'], chosen['min_height'], _cleanup(chosen)),
        'F on all plots %s, cross-validated %s (%s)' % (_number(all_f), _number(cv_f), meaning(all_f, cv_f)),
        'The %d best: rank, kernel, height limit, cleanup, F, precision, recall, count bias' % min(SHOWN, len(rows))]
    for i, row in enumerate(rows[:SHOWN]):
        lines.append('  ' + '  '.join(str(c) for c in _candidate_row(i + 1, row)))
    lines.append('Suggested: ' + command_lines(chosen, chm, settings_path)[0])
    return lines


def meaning(all_f, cv_f):
    if all_f is None or cv_f is None:
        return 'no cross-validated score'
    difference = all_f - cv_f
    if difference <= 0.02:
        return 'the choice holds on plots it was not chosen on'
    if difference <= 0.05:
        return 'somewhat fitted to these plots: expect the cross-validated F elsewhere'
    return 'fitted to these plots: expect the cross-validated F elsewhere, and add plots'


def write(settings_path, table_path, report_path, chm):
    """Writes the report; returns the log's summary lines."""
    with open(settings_path, encoding='utf-8') as f:
        record = json.load(f)
    rows = read_table(table_path)
    chosen = record['parameters']
    scores = record.get('scores', {})
    all_scores, cv_scores = scores.get('all_plots', {}), scores.get('cross_validated', {})
    all_f, cv_f = all_scores.get('f_score'), cv_scores.get('f_score')
    plots = record.get('plots', {}) or {}
    folds = record.get('folds', []) or []
    page = ['<!DOCTYPE html><html><head><meta charset="utf-8"><title>Settings chosen from field plots</title>',
            '<style>body{font-family:sans-serif;max-width:60em;margin:1em auto;padding:0 1em}'
            'table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #bbb;padding:2px 6px;'
            'text-align:right}th{background:#eee}code{background:#f4f4f4;padding:2px 4px}</style></head><body>',
            '<h1>Settings chosen from field plots</h1>',
            '<h2>Chosen settings</h2>',
            _table(['Kernel', 'Height limit (m)', 'Cleanup (weights: allometry, slope breaks, semivariance; or window A, B)'],
                   [[chosen['kernel'], '%g' % chosen['min_height'], _cleanup(chosen)]]),
            '<p>Raster %s; reference trees %s; a top counts as found within %s m of its tree.</p>' % (
                html.escape(str(record.get('input', chm))),
                html.escape(str((record.get('reference') or {}).get('file', ''))),
                html.escape(str(record.get('max_distance_m', '')))),
            '<h2>Scores</h2>',
            _table(['', *[label for _, label in SCORE_COLUMNS]],
                   [['All plots', *[_number(all_scores.get(k)) for k, _ in SCORE_COLUMNS]],
                    ['Cross-validated', *[_number(cv_scores.get(k)) for k, _ in SCORE_COLUMNS]]]),
            '<p>All plots: the chosen settings scored on the plots they were chosen on, which flatters them. '
            'Cross-validated: each fold\'s settings chosen without its held-out plots and scored on those '
            'only, the F to expect on plots of this forest that took no part in the choice. Here the '
            'difference is %s: %s.</p>' % (
                _number(all_f - cv_f) if all_f is not None and cv_f is not None else 'unknown',
                meaning(all_f, cv_f)),
            '<h2>The %d best candidates</h2>' % min(SHOWN, len(rows)),
            _table(['Rank', 'Kernel', 'Height limit (m)', 'Cleanup', 'F', 'Precision', 'Recall', 'Count bias'],
                   [_candidate_row(i + 1, row) for i, row in enumerate(rows[:SHOWN])]),
            '<p>%d candidates were scored in all; tune.csv lists every one.</p>' % len(rows),
            '<h2>F against the height limit</h2>',
            chart(rows, chosen),
            '<h2>Suggested command line</h2>',
            ''.join('<p><code>%s</code></p>' % html.escape(line)
                    for line in command_lines(chosen, chm, settings_path)),
            '<h2>Plots</h2>']
    plot_list = plots.get('list') or []
    if plots.get('halves'):
        page.append('<p>One plot: its west and east halves are the folds.</p>')
    if plot_list:
        page.append(_table(['Plot', 'Reference trees', 'Bounds'],
                           [[p.get('name', ''), p.get('reference_trees', ''),
                             ', '.join('%.1f' % b for b in p.get('bounds') or [])] for p in plot_list]))
    if folds:
        page.append('<h3>Folds</h3>')
        page.append(_table(['Held out', 'Chosen kernel', 'Height limit (m)', 'Cleanup', 'F on the held-out plots'],
                           [[', '.join(str(h) for h in f.get('held_out', [])) if isinstance(f.get('held_out'), list)
                             else str(f.get('held_out')), f['chosen']['kernel'], '%g' % f['chosen']['min_height'],
                             _cleanup(f['chosen']), _number(f.get('held_out_scores', {}).get('f_score'))]
                            for f in folds]))
    for warning in record.get('warnings') or []:
        page.append('<p><b>Warning:</b> %s</p>' % html.escape(str(warning)))
    page.append('</body></html>')
    with open(report_path, 'w', encoding='utf-8') as f:
        f.write('\n'.join(page))
    return summary_lines(record, rows, chm, settings_path)
