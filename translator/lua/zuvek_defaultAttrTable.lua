-- The attribute table used when no driver supplies one: it knows no
-- attribute, so attribute ids are shown as numbers.
local zuvek_defaultAttrTable = {}

function zuvek_defaultAttrTable.getAttribute(id)
  return nil
end

return zuvek_defaultAttrTable
