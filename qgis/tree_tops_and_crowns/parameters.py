"""Processing parameters built from a program's option table (--options-json).

Each option becomes one parameter of the same name (upper case, "-" as "_"); an option of
N values (--weights 0.1,0.2,0.3) becomes N numbers. An option's "dialog" entry gives its
short label, its section (basic or advanced), its place, the decimals of a number and the
kind of picker (a band or field tied to its layer, a layer, a file, a list of published
sets); an option without one is shown from its description: a text option whose help names
polygons, points or OGR becomes a layer, one naming a file a file. An entry that cannot be
made into a parameter is logged and left out, so that a newer or older program never takes
the algorithms away.
"""

import re

from qgis.core import (Qgis, QgsMessageLog, QgsProcessing, QgsProcessingParameterBand,
                       QgsProcessingParameterBoolean, QgsProcessingParameterDefinition, QgsProcessingParameterEnum,
                       QgsProcessingParameterField, QgsProcessingParameterFile,
                       QgsProcessingParameterFolderDestination, QgsProcessingParameterMultipleLayers,
                       QgsProcessingParameterNumber, QgsProcessingParameterRasterLayer,
                       QgsProcessingParameterString, QgsProcessingParameterVectorLayer)

# Options that only change what the program prints.
NOT_PARAMETERS = {'--quiet', '--options-json', '--help', '--version'}

# Descriptions that make a text option a file of vector features that OGR reads.
VECTOR_WORDS = re.compile(r'\b(OGR|polygons?|vector|GeoPackage|shapefile|points?)\b', re.IGNORECASE)
RASTER_WORDS = re.compile(r'\braster\b', re.IGNORECASE)
FILE_WORDS = re.compile(r'\b(file|\.json)\b', re.IGNORECASE)
# Descriptions of a name inside such a file ("layer of the stand file", "field of the ids"): a text.
NAME_WORDS = re.compile(r'^(layer|field|name)\b', re.IGNORECASE)
# Options without a dialog entry that are the work of a machine, not of the run: "Advanced".
ADVANCED = {'--jobs', '--tile-size'}
# The choice of a preset option (--dbh-model) that takes the text of the parameter NAME_CUSTOM.
CUSTOM = 'Custom A, B (below)'
NONE = 'None'

LOG_TAG = 'Tree tops and crowns'


class Unmapped(Exception):
    """An option entry the plugin cannot make into a parameter."""


def parameter_name(option_name):
    return option_name.lstrip('-').replace('-', '_').upper()


def dialog(option):
    entry = option.get('dialog')
    return entry if isinstance(entry, dict) else {}


def label_of(option):
    """The dialog's label; else the description's first clause, capitalised, without flags."""
    label = dialog(option).get('label')
    if label:
        return str(label)
    text = str(option.get('description') or option['name'])
    # The first clause, without flags and "(default ...)", its unit in brackets: "distance, m" -> "Distance (m)".
    text = re.sub(r'\s*\(?--[\w-]+[^;)]*\)?', '', text.split(';')[0].split(': ')[0])
    text = re.sub(r'\s*\(default[^)]*\)', '', text).strip()
    text = re.sub(r', (m|cm|m²|cells|ha|%)$', r' (\1)', text) or option['name']
    return text[0].upper() + text[1:]


def help_of(option):
    """The option's help in the algorithm's help panel: its dialog entry's help, else the command
    line's description as a sentence without the clauses that name options; a preset option's
    published sets after it."""
    text = str(dialog(option).get('help') or '')
    if not text:
        text = re.sub(r'\s*\([^()]*--[^()]*\)', '', str(option.get('description') or ''))
        text = '; '.join(c for c in text.split('; ') if '--' not in c)
        if text:
            text = text[0].upper() + text[1:]
            text += '' if text.endswith('.') else '.'
    presets = dialog(option).get('presets') or []
    if presets:
        text += ' Published sets (A, B): ' + '; '.join('%s: %s' % (p['label'], p['value'].replace(',', ', '))
                                                      for p in presets) + '.'
    return text


def _number_type(option):
    return QgsProcessingParameterNumber.Integer if option.get('type') in ('INT', 'UINT') else \
        QgsProcessingParameterNumber.Double


def _element_type(option):
    inner = str(option.get('type', '')).strip('[]').split(',')[0]
    return dict(option, type=inner)


def _decimals(option, default):
    """The entry's decimals; else those of its default, at least 1, at most 3."""
    decimals = dialog(option).get('decimals')
    if isinstance(decimals, int):
        return decimals
    text = str(default) if default is not None else ''
    digits = len(text.split('.')[1]) if '.' in text else 0
    return min(3, max(1, digits))


def _number(name, description, option, default, optional=None):
    kind = _number_type(option)
    low, high = (option.get('range') or [None, None])
    parameter = QgsProcessingParameterNumber(name, description, kind, defaultValue=default,
                                             optional=default is None if optional is None else optional)
    if low is not None:
        parameter.setMinimum(low)
    if high is not None:
        parameter.setMaximum(high)
    if kind == QgsProcessingParameterNumber.Double:
        parameter.setMetadata({'widget_wrapper': {'decimals': _decimals(option, default)}})
    return parameter


def _parse_number(text, option):
    if text is None:
        return None
    return int(text) if _number_type(option) == QgsProcessingParameterNumber.Integer else float(text)


def _several(option):
    """An option of several values: N at once (--weights a,b,c) or a list (--kernels a,b)."""
    return option.get('values', 1) > 1 or option.get('repeated', False)


def default_values(option):
    """The option's defaults as a list of texts ([] for none); CLI11 shows a list as [a,b]."""
    default = option.get('default')
    if default is None:
        return []
    if _several(option) and default.startswith('[') and default.endswith(']'):
        return [part.strip() for part in default[1:-1].split(',') if part.strip()]
    return [default]


def element_descriptions(option, label):
    """Labels of the N numbers of an option of N values: "weights: a, b, c" gives "Label: a" ..."""
    count = option['values']
    _, _, names = str(option.get('description', '')).partition(': ')
    parts = [p.strip() for p in names.split(',')]
    if len(parts) == count:
        return ['%s: %s' % (label, p) for p in parts]
    return ['%s (%d of %d)' % (label, i + 1, count) for i in range(count)]


def preset_choices(option):
    return [NONE] + ['%s (%s)' % (p['label'], p['value']) for p in dialog(option)['presets']] + [CUSTOM]


def settable_by_file(table):
    """Options a settings option of the table sets ({'--kernel', ...}), and that option's name."""
    for option in table.get('options', []):
        if isinstance(option, dict) and dialog(option).get('sets'):
            return option['name'], set(dialog(option)['sets'])
    return None, set()


def parameters_for(option, optional_values=False):
    """[(parameter, option)] for one option; [] for options that are no parameters.

    optional_values: a number or choice can be "Not set" (an option a settings file may set)."""
    if option['name'] in NOT_PARAMETERS:
        return []
    name = parameter_name(option['name'])
    label = label_of(option)
    widget = dialog(option).get('widget', '')
    parent = dialog(option).get('parent')
    if option.get('positional') or widget in ('raster', 'folder', 'points'):
        return [(_positional(option, name, label, widget), option)]
    if option['type'] == 'FLAG':
        return [(QgsProcessingParameterBoolean(name, label, defaultValue=False), option)]
    if widget == 'band' and parent:
        return [(QgsProcessingParameterBand(name, label, defaultValue=_parse_number(option.get('default'), option),
                                            parentLayerParameterName=parameter_name(parent), optional=True), option)]
    if widget == 'field' and parent:
        return [(QgsProcessingParameterField(name, label, parentLayerParameterName=parameter_name(parent),
                                             optional=True), option)]
    if widget == 'preset' and dialog(option).get('presets'):
        choices = preset_choices(option)
        return [(QgsProcessingParameterEnum(name, label, options=choices, defaultValue=0), option),
                (QgsProcessingParameterString(name + '_CUSTOM', '%s: custom A, B' % label, optional=True), option)]
    if widget == 'vector':
        return [(QgsProcessingParameterVectorLayer(name, label, [QgsProcessing.TypeVectorAnyGeometry],
                                                   optional=True), option)]
    if widget == 'file':
        return [(QgsProcessingParameterFile(name, label, extension='json' if 'json' in label.lower() else '',
                                            optional=True), option)]
    if option.get('choices'):
        choices = option['choices']
        if _several(option):
            indexes = [choices.index(d) for d in default_values(option) if d in choices]
            parameter = QgsProcessingParameterEnum(name, label, options=choices, allowMultiple=True,
                                                   defaultValue=indexes or None, optional=not indexes)
            return [(parameter, option)]
        default = option.get('default')
        parameter = QgsProcessingParameterEnum(name, label, options=choices, allowMultiple=False,
                                               defaultValue=choices.index(default) if default in choices else None,
                                               optional=optional_values or default not in choices)
        return [(parameter, option)]
    if option.get('values', 1) > 1:
        element = _element_type(option)
        defaults = default_values(option)
        labels = element_descriptions(option, label)
        return [(_number('%s_%d' % (name, i + 1), labels[i], element,
                         _parse_number(defaults[i], element) if i < len(defaults) else None,
                         optional=True if optional_values else None), option)
                for i in range(option['values'])]
    if option.get('repeated'):
        # A list (--min-heights-like options of several values): the values as the command line takes them.
        separator = option.get('delimiter') or ','
        default = separator.join(default_values(option)) or None
        return [(QgsProcessingParameterString(name, '%s (separated by "%s")' % (label, separator),
                                              defaultValue=default, optional=True), option)]
    if option['type'] in ('INT', 'UINT', 'FLOAT'):
        return [(_number(name, label, option, _parse_number(option.get('default'), option),
                         optional=True if optional_values else None), option)]
    description = str(option.get('description') or '')
    if NAME_WORDS.search(description) or NAME_WORDS.search(label):
        return [(QgsProcessingParameterString(name, label, defaultValue=option.get('default'),
                                              optional=True), option)]
    if VECTOR_WORDS.search(description):
        return [(QgsProcessingParameterVectorLayer(name, label, [QgsProcessing.TypeVector],
                                                   optional=True), option)]
    if FILE_WORDS.search(description):
        return [(QgsProcessingParameterFile(name, label, optional=True), option)]
    return [(QgsProcessingParameterString(name, label, defaultValue=option.get('default'),
                                          optional=True), option)]


# Positional arguments by their picker or their names: the raster, the output folder, point files.
def _positional(option, name, label, widget):
    if widget == 'raster' or name in ('CHM', 'RASTER', 'INPUT') or (
            not widget and RASTER_WORDS.search(str(option.get('description') or ''))):
        return QgsProcessingParameterRasterLayer(name, label)
    if widget == 'folder':
        # A folder input, not a destination: shown in the table's order (QGIS puts destinations
        # last, after the advanced parameters), and a folder the run keeps, never a temporary one.
        return QgsProcessingParameterFile(name, label, behavior=QgsProcessingParameterFile.Folder)
    if name in ('OUTDIR', 'OUTPUT_FOLDER'):
        return QgsProcessingParameterFolderDestination(name, label)
    if name == 'WORKDIR':
        return QgsProcessingParameterFile(name, label, behavior=QgsProcessingParameterFile.Folder)
    if option.get('repeated'):
        return QgsProcessingParameterMultipleLayers(name, label, QgsProcessing.TypeVectorPoint)
    return QgsProcessingParameterVectorLayer(name, label, [QgsProcessing.TypeVectorPoint])


def in_dialog_order(options):
    """The options with a place in the dialog first, by it; the others after them as listed."""
    def place(item):
        index, option = item
        order = dialog(option).get('order') if isinstance(option, dict) else None
        return (0, order, index) if isinstance(order, int) else (1, 0, index)
    return [option for _, option in sorted(enumerate(options), key=place)]


def add_to(algorithm, table, handled=()):
    """Adds a parameter for every option of the table to the algorithm, but those the algorithm
    handles itself (an output file); returns [(parameter, option)]. An entry that cannot be
    mapped is logged and skipped."""
    made = []
    _, set_by_file = settable_by_file(table)
    for option in in_dialog_order(table.get('options', [])):
        try:
            if not isinstance(option, dict) or not isinstance(option.get('name'), str):
                raise Unmapped('it has no name')
            if option['name'] in handled:
                continue
            pairs = parameters_for(option, optional_values=option['name'] in set_by_file)
            for parameter, _ in pairs:
                parameter.setHelp(help_of(option))
                if dialog(option).get('group') == 'advanced' or (
                        'group' not in dialog(option) and option['name'] in ADVANCED):
                    parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
        except (Unmapped, KeyError, TypeError, ValueError, AttributeError, IndexError) as e:
            QgsMessageLog.logMessage('%s: the option %.200r of %s is left out of the dialog (%s: %s)'
                                     % (algorithm.name(), option, table.get('name', 'the program'),
                                        type(e).__name__, e), LOG_TAG, Qgis.Warning)
            continue
        for parameter, source in pairs:
            algorithm.addParameter(parameter)
            made.append((parameter, source))
    return made


def help_html(table, made, intro):
    """The algorithm's help panel: what it does, then each parameter's label and help."""
    parts = ['<p>%s</p>' % _escape(intro or str(table.get('description', '')))]
    seen = set()
    rows = []
    for parameter, option in made:
        if option['name'] in seen:
            continue
        seen.add(option['name'])
        rows.append('<dt><b>%s</b></dt><dd>%s</dd>' % (_escape(label_of(option)), _escape(help_of(option))))
    if rows:
        parts.append('<dl>%s</dl>' % ''.join(rows))
    return '\n'.join(parts)


def _escape(text):
    return text.replace('&', '&amp;').replace('<', '&lt;').replace('>', '&gt;')


def _same(value, default_text, option):
    if default_text is None:
        return False
    try:
        return float(value) == float(default_text)
    except (TypeError, ValueError):
        return str(value) == default_text


def _given(parameters, name):
    return parameters.get(name) is not None


def option_arguments(algorithm, made, parameters, context, layer_path, table=None):
    """The command line's options for the parameters' values, each as --name=value (a value that
    begins with "-" is no option then).

    An option left at the program's default is not passed, so the run is the one the plain command
    line makes (crownmap adapts its tile size only when --tile-size is not given), but for the
    options a settings file sets when one is given: these are passed whenever they are given, and
    win over the file's as on the command line.

    layer_path(parameter, option) gives the file of a layer parameter."""
    settings_option, set_by_file = settable_by_file(table or {})
    settings_given = False
    if settings_option:
        settings_parameter = parameter_name(settings_option)
        settings_given = bool(parameters.get(settings_parameter)) and algorithm.parameterDefinition(
            settings_parameter) is not None

    def wanted(option, same_as_default):
        if option['name'] in set_by_file and settings_given:
            return True
        return not same_as_default

    arguments = []
    grouped = {}
    for parameter, option in made:
        if option.get('positional'):
            continue
        name = parameter.name()
        if option.get('values', 1) > 1:
            if not _given(parameters, name) and (parameter.defaultValue() is None or settings_given and
                                                 option['name'] in set_by_file):
                grouped.setdefault(option['name'], (option, []))[1].append(None)
                continue
            grouped.setdefault(option['name'], (option, []))[1].append(
                algorithm.parameterAsDouble(parameters, name, context)
                if _number_type(_element_type(option)) == QgsProcessingParameterNumber.Double
                else algorithm.parameterAsInt(parameters, name, context))
            continue
        if name.endswith('_CUSTOM') and dialog(option).get('widget') == 'preset':
            continue
        if isinstance(parameter, QgsProcessingParameterBoolean):
            if algorithm.parameterAsBoolean(parameters, name, context):
                arguments.append(option['name'])
        elif isinstance(parameter, QgsProcessingParameterEnum) and dialog(option).get('widget') == 'preset':
            arguments += _preset_arguments(algorithm, option, parameters, context)
        elif isinstance(parameter, QgsProcessingParameterEnum) and parameter.allowMultiple():
            values = [option['choices'][i] for i in algorithm.parameterAsEnums(parameters, name, context)]
            if values and wanted(option, values == default_values(option)):
                arguments += _list_arguments(option, values)
        elif isinstance(parameter, QgsProcessingParameterEnum):
            if not _given(parameters, name) and parameter.defaultValue() is None:
                continue
            if parameters.get(name) is None and option['name'] in set_by_file and settings_given:
                continue
            value = option['choices'][algorithm.parameterAsEnum(parameters, name, context)]
            if wanted(option, value == option.get('default')):
                arguments.append('%s=%s' % (option['name'], value))
        elif isinstance(parameter, (QgsProcessingParameterNumber, QgsProcessingParameterBand)):
            if not _given(parameters, name) and (parameter.defaultValue() is None or settings_given and
                                                 option['name'] in set_by_file):
                continue
            value = (algorithm.parameterAsInt(parameters, name, context)
                     if isinstance(parameter, QgsProcessingParameterBand)
                     or parameter.dataType() == QgsProcessingParameterNumber.Integer
                     else algorithm.parameterAsDouble(parameters, name, context))
            if wanted(option, _same(value, option.get('default'), option)):
                arguments.append('%s=%s' % (option['name'], _number_text(value)))
        elif isinstance(parameter, QgsProcessingParameterVectorLayer):
            path = layer_path(parameter, option)
            if path:
                arguments.append('%s=%s' % (option['name'], path))
        elif isinstance(parameter, QgsProcessingParameterField):
            fields = algorithm.parameterAsFields(parameters, name, context)
            if fields and fields[0]:
                arguments.append('%s=%s' % (option['name'], fields[0]))
        else:
            value = (algorithm.parameterAsFile(parameters, name, context)
                     if isinstance(parameter, QgsProcessingParameterFile)
                     else algorithm.parameterAsString(parameters, name, context))
            if option.get('repeated') and value:
                separator = option.get('delimiter') or ','
                values = [v.strip() for v in value.split(separator) if v.strip()]
                if wanted(option, values == default_values(option)):
                    arguments += _list_arguments(option, values)
            elif value and wanted(option, value == option.get('default')):
                arguments.append('%s=%s' % (option['name'], value))
    for option, values in grouped.values():
        if any(v is None for v in values):
            continue
        defaults = default_values(option)
        same = len(defaults) == len(values) and all(_same(v, d, option) for v, d in zip(values, defaults))
        if wanted(option, same):
            arguments.append('%s=%s' % (option['name'],
                                        option.get('delimiter', ',').join(_number_text(v) for v in values)))
    return arguments


def _preset_arguments(algorithm, option, parameters, context):
    name = parameter_name(option['name'])
    choices = preset_choices(option)
    chosen = choices[algorithm.parameterAsEnum(parameters, name, context)]
    if chosen == NONE:
        return []
    if chosen == CUSTOM:
        custom = algorithm.parameterAsString(parameters, name + '_CUSTOM', context).strip()
        if not custom:
            from qgis.core import QgsProcessingException
            raise QgsProcessingException('%s is "%s": give its A, B (0.694,0.73)' % (label_of(option), CUSTOM))
        return ['%s=%s' % (option['name'], custom)]
    return ['%s=%s' % (option['name'], dialog(option)['presets'][choices.index(chosen) - 1]['value'])]


def _list_arguments(option, values):
    if option.get('delimiter'):
        return ['%s=%s' % (option['name'], option['delimiter'].join(values))]
    return ['%s=%s' % (option['name'], v) for v in values]


def _number_text(value):
    return repr(value) if isinstance(value, float) else str(value)
