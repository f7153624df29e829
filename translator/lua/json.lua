-- "json": the decoder of the registration text. The build puts Debian's
-- dkjson in front of this text as the local dkjson. dkjson answers invalid
-- input with nil and a message and ignores text after the value; this
-- decode raises in both cases, so a bad registration text fails the set-up.
local json = {}

function json.decode(text)
  if type(text) ~= "string" then
    error("json.decode: expected a string, got " .. type(text), 2)
  end
  local value, position, message = dkjson.decode(text, 1, nil)
  if message ~= nil then
    error("json.decode: " .. message, 2)
  end
  if string.find(text, "^%s*$", position) == nil then
    error("json.decode: unexpected text after the value at character " .. position, 2)
  end
  return value
end

return json
