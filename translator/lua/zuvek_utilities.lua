-- Language names: the three-letter codes of the translator's tables and the
-- directory names of the description files.
zuvek_utilities = {}

local shortToLong = {
  eng = "English",
  fra = "French",
  deu = "German",
  jpn = "Japanese",
  kor = "Korean",
  chs = "ChineseS",
  zzz = "Zzzzzzz",
}

local longToShort = {
  English = "eng",
  French = "fra",
  German = "deu",
  Japanese = "jpn",
  Korean = "kor",
  ChineseS = "chs",
}

function zuvek_utilities.convertLangShortToLong(code)
  return shortToLong[code]
end

function zuvek_utilities.convertLangLongToShort(name)
  return longToShort[name]
end

return zuvek_utilities
