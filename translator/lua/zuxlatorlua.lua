-- The host module: the globals the native host reads, the message handler
-- of every call into the translator, and the set-up from the registration
-- text.
local json = require("json")
require("stdint")
require("zuxlatorluautils")

zuxlatorlua_name = nil
zuxlatorlua_xlator = nil
zuxlatorlua_settings = {}

function zuxlatorlua_errHandler(message)
  return message .. "\n" .. debug.traceback()
end

-- One search-path entry per ";"-separated directory. An empty part would
-- become the root directory, so it adds nothing.
local function modulePath(name, directories)
  local patterns = {}
  for part in string.gmatch(directories .. ";", "([^;]*);") do
    if part ~= "" then
      local directory = string.gsub(zuxlatorluautils.expandPath(name, part), "\\", "/")
      if string.sub(directory, -1) ~= "/" then
        directory = directory .. "/"
      end
      patterns[#patterns + 1] = directory .. "?.lua"
    end
  end
  return table.concat(patterns, ";")
end

function zuxlatorlua_setupEnv(name, registrationInfo)
  local registration = json.decode(registrationInfo)
  zuxlatorlua_name = name
  if registration.zuxlatorlua_path == nil then
    package.path = ""
  else
    package.path = modulePath(name, registration.zuxlatorlua_path)
  end
  package.cpath = ""
  zuxlatorlua_xlator = require(registration.zuxlatorlua_xlator)
  if registration.zuxlatorlua_settings ~= nil then
    zuxlatorlua_settings = registration.zuxlatorlua_settings
  end
end
