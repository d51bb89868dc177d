"""Processing parameters built from a program's option table (--options-json).

Each option becomes one parameter of the same name (upper case, "-" as "_"),
with the program's description, default and range; an option of N values
(--weights 0.1,0.2,0.3) becomes N numbers. Positional arguments and text
options are given a layer, file or folder parameter by their names and
descriptions; see parameter_for().
"""

import re

from qgis.core import (QgsProcessing, QgsProcessingParameterBoolean,
                       QgsProcessingParameterDefinition, QgsProcessingParameterEnum, QgsProcessingParameterFile,
                       QgsProcessingParameterFolderDestination, QgsProcessingParameterMultipleLayers,
                       QgsProcessingParameterNumber,
                       QgsProcessingParameterRasterLayer, QgsProcessingParameterString,
                       QgsProcessingParameterVectorLayer)

# Options that only change what the program prints.
NOT_PARAMETERS = {'--quiet', '--options-json', '--help', '--version'}

# Descriptions that make a text option a file of vector features that OGR reads.
VECTOR_WORDS = re.compile(r'\b(OGR|polygons?|vector|GeoPackage|shapefile|points?)\b', re.IGNORECASE)
FILE_WORDS = re.compile(r'\b(file|\.json)\b', re.IGNORECASE)
# Descriptions of a name inside such a file ("layer of the stand file", "field of the ids"): a text.
NAME_WORDS = re.compile(r'^(layer|field|name)\b', re.IGNORECASE)
# Options that are the work of a machine, not of the run: shown under "Advanced".
ADVANCED = {'--jobs', '--tile-size'}


def parameter_name(option_name):
    return option_name.lstrip('-').replace('-', '_').upper()


def _number_type(option):
    return QgsProcessingParameterNumber.Integer if option['type'] in ('INT', 'UINT') else \
        QgsProcessingParameterNumber.Double


def _element_type(option):
    inner = option['type'].strip('[]').split(',')[0]
    return dict(option, type=inner)


def _number(name, description, option, default):
    kind = _number_type(option)
    low, high = (option.get('range') or [None, None])
    parameter = QgsProcessingParameterNumber(name, description, kind, defaultValue=default,
                                             optional=default is None)
    if low is not None:
        parameter.setMinimum(low)
    if high is not None:
        parameter.setMaximum(high)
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


def element_descriptions(option):
    """Labels of the N numbers of an option of N values: "weights: a, b, c" gives "weights: a" ..."""
    count = option['values']
    head, _, names = option['description'].partition(': ')
    parts = [p.strip() for p in names.split(',')]
    if len(parts) == count:
        return ['%s: %s' % (head, p) for p in parts]
    return ['%s (%d of %d)' % (option['description'], i + 1, count) for i in range(count)]


def parameters_for(option):
    """[(parameter, option)] for one option; [] for options that are no parameters."""
    if option['name'] in NOT_PARAMETERS:
        return []
    name = parameter_name(option['name'])
    description = option['description'] or option['name']
    if option.get('positional'):
        return [(_positional(option, name, description), option)]
    if option['type'] == 'FLAG':
        return [(QgsProcessingParameterBoolean(name, description, defaultValue=False), option)]
    if option.get('choices'):
        choices = option['choices']
        if _several(option):
            indexes = [choices.index(d) for d in default_values(option) if d in choices]
            parameter = QgsProcessingParameterEnum(name, description, options=choices, allowMultiple=True,
                                                   defaultValue=indexes or None, optional=not indexes)
            return [(parameter, option)]
        default = option.get('default')
        parameter = QgsProcessingParameterEnum(name, description, options=choices, allowMultiple=False,
                                               defaultValue=choices.index(default) if default in choices else None,
                                               optional=default not in choices)
        return [(parameter, option)]
    if option.get('values', 1) > 1:
        element = _element_type(option)
        defaults = default_values(option)
        labels = element_descriptions(option)
        return [(_number('%s_%d' % (name, i + 1), labels[i], element,
                         _parse_number(defaults[i], element) if i < len(defaults) else None), option)
                for i in range(option['values'])]
    if option.get('repeated'):
        # A list (--min-heights-like options of several values): the values as the command line takes them.
        separator = option.get('delimiter') or ','
        default = separator.join(default_values(option)) or None
        return [(QgsProcessingParameterString(name, '%s (several, separated by "%s")' % (description, separator),
                                              defaultValue=default, optional=True), option)]
    if option['type'] in ('INT', 'UINT', 'FLOAT'):
        return [(_number(name, description, option, _parse_number(option.get('default'), option)), option)]
    if NAME_WORDS.search(description):
        return [(QgsProcessingParameterString(name, description, defaultValue=option.get('default'),
                                              optional=True), option)]
    if VECTOR_WORDS.search(description):
        return [(QgsProcessingParameterVectorLayer(name, description, [QgsProcessing.TypeVector],
                                                   optional=True), option)]
    if FILE_WORDS.search(description):
        return [(QgsProcessingParameterFile(name, description, optional=True), option)]
    return [(QgsProcessingParameterString(name, description, defaultValue=option.get('default'),
                                          optional=True), option)]


# Positional arguments by their names: the raster, the output folder, point files.
def _positional(option, name, description):
    if name in ('CHM', 'RASTER', 'INPUT'):
        return QgsProcessingParameterRasterLayer(name, description)
    if name in ('OUTDIR', 'OUTPUT_FOLDER'):
        return QgsProcessingParameterFolderDestination(name, description)
    if name == 'WORKDIR':
        return QgsProcessingParameterFile(name, description, behavior=QgsProcessingParameterFile.Folder)
    if option.get('repeated'):
        return QgsProcessingParameterMultipleLayers(name, description, QgsProcessing.TypeVectorPoint)
    return QgsProcessingParameterVectorLayer(name, description, [QgsProcessing.TypeVectorPoint])


def add_to(algorithm, table, handled=()):
    """Adds a parameter for every option of the table to the algorithm, but those the algorithm
    handles itself (an output file); returns [(parameter, option)]."""
    made = []
    for option in table['options']:
        if option['name'] in handled:
            continue
        for parameter, source in parameters_for(option):
            if option['name'] in ADVANCED:
                parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
            algorithm.addParameter(parameter)
            made.append((parameter, source))
    return made


def _same(value, default_text, option):
    if default_text is None:
        return False
    try:
        return float(value) == float(default_text)
    except (TypeError, ValueError):
        return str(value) == default_text


def option_arguments(algorithm, made, parameters, context, layer_path):
    """The command line's options for the parameters' values: only those that differ from the
    program's default, so the run is the one the plain command line makes (crownmap, for one,
    adapts its tile size only when --tile-size is not given).

    layer_path(parameter, option) gives the file of a layer parameter."""
    arguments = []
    grouped = {}
    for parameter, option in made:
        if option.get('positional'):
            continue
        name = parameter.name()
        if option.get('values', 1) > 1:
            grouped.setdefault(option['name'], (option, []))[1].append(
                algorithm.parameterAsDouble(parameters, name, context)
                if _number_type(_element_type(option)) == QgsProcessingParameterNumber.Double
                else algorithm.parameterAsInt(parameters, name, context))
            continue
        if isinstance(parameter, QgsProcessingParameterBoolean):
            if algorithm.parameterAsBoolean(parameters, name, context):
                arguments.append(option['name'])
        elif isinstance(parameter, QgsProcessingParameterEnum) and parameter.allowMultiple():
            values = [option['choices'][i] for i in algorithm.parameterAsEnums(parameters, name, context)]
            if values and values != default_values(option):
                arguments += _list_arguments(option, values)
        elif isinstance(parameter, QgsProcessingParameterEnum):
            if parameters.get(name) is None and parameter.defaultValue() is None:
                continue
            value = option['choices'][algorithm.parameterAsEnum(parameters, name, context)]
            if value != option.get('default'):
                arguments += [option['name'], value]
        elif isinstance(parameter, QgsProcessingParameterNumber):
            if parameters.get(name) is None and parameter.defaultValue() is None:
                continue
            value = (algorithm.parameterAsInt(parameters, name, context)
                     if parameter.dataType() == QgsProcessingParameterNumber.Integer
                     else algorithm.parameterAsDouble(parameters, name, context))
            if not _same(value, option.get('default'), option):
                arguments += [option['name'], _number_text(value)]
        elif isinstance(parameter, QgsProcessingParameterVectorLayer):
            path = layer_path(parameter, option)
            if path:
                arguments += [option['name'], path]
        else:
            value = (algorithm.parameterAsFile(parameters, name, context)
                     if isinstance(parameter, QgsProcessingParameterFile)
                     else algorithm.parameterAsString(parameters, name, context))
            if option.get('repeated') and value:
                separator = option.get('delimiter') or ','
                values = [v.strip() for v in value.split(separator) if v.strip()]
                if values != default_values(option):
                    arguments += _list_arguments(option, values)
            elif value and value != option.get('default'):
                arguments += [option['name'], value]
    for option, values in grouped.values():
        defaults = default_values(option)
        if len(defaults) == len(values) and all(_same(v, d, option) for v, d in zip(values, defaults)):
            continue
        arguments += [option['name'], option.get('delimiter', ',').join(_number_text(v) for v in values)]
    return arguments


def _list_arguments(option, values):
    if option.get('delimiter'):
        return [option['name'], option['delimiter'].join(values)]
    return [a for v in values for a in (option['name'], v)]


def _number_text(value):
    return repr(value) if isinstance(value, float) else str(value)
