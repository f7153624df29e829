-- The translator "vekator": the static description of a status code, from
-- error tables and description files, and the "json1" report of a status
-- payload, built from the usage annotations in its translator section.
local utils = zuxlatorluautils
require("zuvek_utilities")

local vekator = {}

vekator.ThreeLetterLngStrings = { "eng", "fra", "deu", "jpn", "kor", "chs" }

local kUnsupportedFormat = -52029
local kDescriptionNotFound = "Error description not found"

-- Usage types whose values are attribute ids, shown by the attribute's name.
local attributeIdUsageTypes = {
  kUsageTypeAttributeId = true,
  kUsageTypeAttributeIdentifier = true,
  kUsageTypeAffectedAttribute = true,
  kUsageTypeConflictingAttr = true,
  kUsageTypeConflictingProperty = true,
}

-- The three-letter code and directory name of a language index.
local function languageNames(lang)
  local code3 = vekator.ThreeLetterLngStrings[lang + 1]
  if code3 == nil then
    code3 = "zzz"
  end
  return code3, zuvek_utilities.convertLangShortToLong(code3)
end

-- A table module, or nil when it cannot be loaded.
local function loadTable(name)
  local loaded, module = pcall(require, name)
  if loaded and type(module) == "table" then
    return module
  end
  return nil
end

-- The description, or nil when the search fails or raises.
local function protectedSearch(search, ...)
  local searched, description = pcall(search, ...)
  if searched then
    return description
  end
  return nil
end

function vekator.getStaticDesc(code, lang, ade)
  local separator = string.sub(package.config, 1, 1)
  local code3, directoryName = languageNames(lang)
  local settings = zuxlatorlua_settings
  local errorsDir = utils.expandPath(zuxlatorlua_name, settings.zuSharedErrorsDir)
  code = zuvek_unmapErrorCode(code)

  local description
  local errorTable = loadTable("errors_" .. code3)
  if errorTable == nil and code3 ~= "eng" then
    errorTable = loadTable("errors_eng")
  end
  if errorTable ~= nil then
    description = errorTable.getString(code)
  end

  if description == nil and settings.KDErrorsDir ~= nil and settings.driverName ~= nil then
    -- The driver's directory is expanded inside the search: a root that
    -- cannot expand finds nothing there, and the errors directory still can.
    local function searchDriverDir(languageDir)
      local driverDir = utils.expandPath(zuxlatorlua_name, settings.KDErrorsDir) .. separator
        .. settings.driverName .. separator
      return utils.findErrorDescriptionFromDir(driverDir .. languageDir, code)
    end
    description = protectedSearch(searchDriverDir, directoryName)
    if description == nil and directoryName ~= "English" then
      description = protectedSearch(searchDriverDir, "English")
    end
  end
  if description == nil then
    description = protectedSearch(utils.findErrorDescriptionFromErrorsDir, errorsDir, code, lang)
  end
  if description == nil then
    description = protectedSearch(utils.findErrorDescriptionFromErrorsDir, errorsDir, code, 0)
  end
  if description == nil then
    description = kDescriptionNotFound
  end
  return utils.mbsToUtf8(lang, description)
end

-- The attribute table of the language: the driver's, else English's, else
-- the default one. The second result names a table that could not be had.
local function loadAttributeTable(settings, code3)
  local name = "zuvek_defaultAttrTable"
  if settings.driverName ~= nil then
    name = settings.driverName .. "_attributes_" .. code3
  end
  local attributes = loadTable(name)
  if attributes == nil and code3 ~= "eng" and settings.driverName ~= nil then
    name = settings.driverName .. "_attributes_eng"
    attributes = loadTable(name)
  end
  if attributes == nil then
    name = "zuvek_defaultAttrTable"
    attributes = loadTable(name)
  end
  if attributes == nil then
    return nil, "Cannot load " .. name .. "\n"
  end
  return attributes, ""
end

local function loadTerms(code3)
  if pcall(require, "commonTerms_" .. code3) then
    return _G["usageTypes_" .. code3]
  end
  return nil
end

-- value, or each element of a list value, through convert.
local function mapValue(value, convert)
  if type(value) ~= "table" then
    return convert(value)
  end
  local converted = {}
  for i, element in ipairs(value) do
    converted[i] = convert(element)
  end
  return converted
end

function vekator.getDynamicDesc(statusJson, lang, ade, format)
  if format ~= "json1" then
    return kUnsupportedFormat
  end
  local status = cjson.decode(statusJson)
  local code3 = vekator.ThreeLetterLngStrings[lang + 1]
  if code3 == nil then
    code3 = "zzz"
    lang = 0
  end
  local settings = zuxlatorlua_settings
  local attributes, internalError = loadAttributeTable(settings, code3)
  local terms = loadTerms(code3)
  if terms == nil and code3 ~= "eng" then
    terms = loadTerms("eng")
  end

  local function term(usage)
    local text = terms and terms.getString(usage)
    if text == nil then
      text = usage
    end
    return utils.mbsToUtf8(lang, text)
  end

  local function attribute(id)
    local hex = string.format("%08X", id)
    local found = attributes and attributes.getAttribute(hex)
    if found == nil then
      found = { shortName = "0x" .. hex, enums = {} }
    end
    return found
  end

  local dynamic = {}
  local info = status.translator_info
  local ordered = info and info.ordered_data
  if ordered ~= nil then
    for _, element in ipairs(ordered) do
      local kind = element.type
      if kind == "usage" then
        local entry = { type = "usage", key = term(element.usage) }
        local valueType = element.value_type
        if type(valueType) ~= "table" then
          if attributeIdUsageTypes[element.usage] then
            entry.value = mapValue(element.value, function(id)
              return utils.mbsToUtf8(lang, attribute(id).shortName)
            end)
          else
            entry.value = mapValue(element.value, tostring)
          end
        elseif valueType.type == "enum" then
          local enums = attribute(valueType.id).enums
          entry.value = mapValue(element.value, function(value)
            local name = enums[tostring(value)]
            if name ~= nil then
              return utils.mbsToUtf8(lang, name)
            end
            return tostring(value)
          end)
        end
        dynamic[#dynamic + 1] = entry
      elseif kind == "elaboration" or kind == "header" then
        dynamic[#dynamic + 1] = { type = kind, value = term(element.usage) }
      elseif kind == "empty" then
        dynamic[#dynamic + 1] = { type = "empty" }
      end
    end
  end

  local debug = {}
  local function addDebug(key, value)
    debug[#debug + 1] = { type = "usage", key = key, value = value }
  end
  if status.component ~= nil then
    addDebug("Component", status.component)
  end
  if status.file ~= nil then
    addDebug("File", status.file)
  end
  if status.line ~= nil then
    addDebug("Line", tostring(status.line))
  end
  if internalError ~= "" then
    addDebug("internal_error_string", internalError)
  end
  status.translator_info = nil
  status.component = nil
  status.file = nil
  status.line = nil
  addDebug("rest_of_input_json", cjson.encode(status))
  return cjson.encode({ dynamic = dynamic, debug = debug })
end

return vekator
