-- The filter run on a source as it is read: pictures only from bytes that are
-- pictures, named inside the document's folder tree; untagged Chinese text
-- tagged zh-CN; the title written out. The program puts WINDOWS,
-- DOCUMENT_FOLDER, WRITE_TITLE, TARGET and PICTURES before it.
-- Written for the Lua of Pandoc 2.17 (5.3) and of Pandoc 3 (5.4): plain io
-- and utf8, the Image, Raw*, Meta and Pandoc hooks and pandoc.mediabag.lookup
-- behave alike in both.
local SEP = WINDOWS and '\\' or '/'
local SEPS = WINDOWS and '[/\\]' or '/'
local NOT_SEPS = WINDOWS and '[^/\\]+' or '[^/]+'
-- A picture larger than this is no picture anyone meant to put in a document.
local MOST_PICTURE_BYTES = 64 * 1024 * 1024

-- An absolute path with '.' and '..' resolved as text; nil when relative.
local function normalize(path)
  local root, rest
  if WINDOWS then
    root, rest = path:match('^([/\\][/\\][^/\\]+[/\\][^/\\]+)(.*)$')
    if not root then root, rest = path:match('^(%a:)[/\\](.*)$') end
    if not root then root, rest = path:match('^()[/\\](.*)$'); if root then root = '' end end
  else
    root, rest = path:match('^()/(.*)$')
    if root then root = '' end
  end
  if not root then return nil end
  local parts = {}
  for part in rest:gmatch(NOT_SEPS) do
    if part == '..' then
      if #parts > 0 then table.remove(parts) end
    elseif part ~= '.' then
      parts[#parts + 1] = part
    end
  end
  return (root:gsub('/', SEP)) .. SEP .. table.concat(parts, SEP)
end

local DOC_FOLDER = normalize(DOCUMENT_FOLDER)

local function same_text(a, b)
  if WINDOWS then return a:lower() == b:lower() end
  return a == b
end

local function inside_document_folder(path)
  if not DOC_FOLDER then return false end
  local prefix = DOC_FOLDER:sub(-1) == SEP and DOC_FOLDER or DOC_FOLDER .. SEP
  return same_text(path, DOC_FOLDER) or same_text(path:sub(1, #prefix), prefix)
end

-- Places that are no files: reading them may never end.
local function system_place(path)
  if WINDOWS then
    if path:match('^[/\\][/\\][.?][/\\]') then return true end
    for part in path:gmatch(NOT_SEPS) do
      local base = part:lower():gsub('%..*$', ''):gsub('[%s]+$', '')
      if base == 'con' or base == 'prn' or base == 'aux' or base == 'nul' or base == 'conin$'
          or base == 'conout$' or base:match('^com[0-9]$') or base:match('^lpt[0-9]$') then
        return true
      end
    end
    return false
  end
  for _, top in ipairs({'/dev', '/proc', '/sys', '/run'}) do
    if path == top or path:sub(1, #top + 1) == top .. '/' then return true end
  end
  return false
end

local function percent_decode(text)
  return (text:gsub('%%(%x%x)', function(hex) return string.char(tonumber(hex, 16)) end))
end

local function web_scheme(src)
  local scheme = src:match('^(%a[%w+.-]*):')
  if scheme and #scheme > 1 and scheme:lower() ~= 'file' then return scheme:lower() end
  return nil
end

-- The file a picture source names, when it may be read: a relative path
-- (going up is fine), or an absolute path or file: address inside the
-- document's folder tree.
local function picture_file(src)
  local path
  if src:sub(1, 5):lower() == 'file:' then
    local rest = src:sub(6):gsub('[?#].*$', '')
    if rest:sub(1, 2) == '//' then
      local host, tail = rest:match('^//([^/]*)(/.*)$')
      if not host or (host ~= '' and host:lower() ~= 'localhost') then return nil end
      rest = tail
    end
    rest = percent_decode(rest)
    if WINDOWS and rest:match('^/%a:') then rest = rest:sub(2) end
    path = normalize(rest)
    if not path or not inside_document_folder(path) then return nil end
  else
    path = normalize(src)
    if path then
      if not inside_document_folder(path) then return nil end
    elseif DOC_FOLDER then
      path = normalize(DOC_FOLDER .. SEP .. src)
    end
  end
  if not path or system_place(path) then return nil end
  return path
end

-- The picture kind from the first bytes; nil for anything else.
local function picture_kind(bytes)
  local head = bytes:sub(1, 4096)
  if head:sub(1, 8) == '\137PNG\r\n\26\n' then return 'image/png', 'png' end
  if head:sub(1, 3) == '\255\216\255' then return 'image/jpeg', 'jpg' end
  if head:sub(1, 6) == 'GIF87a' or head:sub(1, 6) == 'GIF89a' then return 'image/gif', 'gif' end
  if head:sub(1, 4) == 'RIFF' and head:sub(9, 12) == 'WEBP' then return 'image/webp', 'webp' end
  if head:sub(1, 4) == 'II*\0' or head:sub(1, 4) == 'MM\0*' then return 'image/tiff', 'tiff' end
  if head:sub(1, 2) == 'BM' and #head >= 18 and head:sub(7, 10) == '\0\0\0\0' then
    local b1, b2, b3, b4 = head:byte(15, 18)
    local header = b1 + b2 * 256 + b3 * 65536 + b4 * 16777216
    for _, size in ipairs({12, 40, 52, 56, 64, 108, 124}) do
      if header == size then return 'image/bmp', 'bmp' end
    end
  end
  if head:sub(1, 4) == '\1\0\0\0' and head:sub(41, 44) == ' EMF' then return 'image/x-emf', 'emf' end
  if head:sub(1, 4) == '\215\205\198\154' or head:sub(1, 6) == '\1\0\9\0\0\3'
      or head:sub(1, 6) == '\2\0\9\0\0\3' then
    return 'image/x-wmf', 'wmf'
  end
  local text = head:gsub('^\239\187\191', '')
  if text:match('^%s*<') and text:find('<svg[%s>]') then return 'image/svg+xml', 'svg' end
  return nil
end

-- The bytes of a file when they are a picture of sane size. Lua's own files
-- take the system's code page on Windows; the converter's reader takes UTF-8.
local function read_picture(path)
  local file = io.open(path, 'rb')
  if not file then
    local ok, _, contents = pcall(pandoc.mediabag.fetch, path)
    if ok and type(contents) == 'string' and #contents <= MOST_PICTURE_BYTES and picture_kind(contents) then
      return contents
    end
    return nil
  end
  local ok, head = pcall(file.read, file, 4096)
  if not ok or not head or not picture_kind(head) then file:close(); return nil end
  local rest = file:read(MOST_PICTURE_BYTES) or ''
  local more = file:read(1)
  file:close()
  if more then return nil end
  return head .. rest
end

local BASE64 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/'
-- Two base64 digits for each 12 bits, so that three bytes take two look-ups.
local PAIRS = {}
for n = 0, 4095 do
  PAIRS[n] = BASE64:sub((n >> 6) + 1, (n >> 6) + 1) .. BASE64:sub((n & 63) + 1, (n & 63) + 1)
end

local function base64(bytes)
  local out = {}
  local size = #bytes
  local whole = size - size % 12
  local byte = string.byte
  for at = 1, whole, 12 do
    local a, b, c, d, e, f, g, h, i, j, k, l = byte(bytes, at, at + 11)
    local x = (a << 16) | (b << 8) | c
    local y = (d << 16) | (e << 8) | f
    local z = (g << 16) | (h << 8) | i
    local w = (j << 16) | (k << 8) | l
    out[#out + 1] = PAIRS[x >> 12] .. PAIRS[x & 4095] .. PAIRS[y >> 12] .. PAIRS[y & 4095]
      .. PAIRS[z >> 12] .. PAIRS[z & 4095] .. PAIRS[w >> 12] .. PAIRS[w & 4095]
  end
  for at = whole + 1, size, 3 do
    local a, b, c = byte(bytes, at, at + 2)
    local n = (a << 16) | ((b or 0) << 8) | (c or 0)
    local digits = PAIRS[n >> 12] .. PAIRS[n & 4095]
    if c == nil then digits = digits:sub(1, b and 3 or 2) .. (b and '=' or '==') end
    out[#out + 1] = digits
  end
  return table.concat(out)
end

local vetted = {}

-- What a picture source becomes: itself, or a data: address holding the
-- picture; nil when it may not be read.
local function vet(src)
  if vetted[src] ~= nil then return vetted[src] or nil end
  local result
  if src:match('^data:') or web_scheme(src) then
    result = src
  else
    -- A container's own pictures are in the media bag under relative names.
    -- The converter may also have fetched what the document names before
    -- this filter runs: such entries count for nothing.
    local contents = nil
    if not normalize(src) and not src:find('%.%.') and not src:find('^%a[%w+.-]*:') then
      contents = select(2, pandoc.mediabag.lookup(src))
    end
    if contents == nil and PICTURES == 'keep' then
      result = src
    else
      if contents == nil then
        local path = picture_file(src)
        contents = path and read_picture(path)
        if not contents and src:find('%', 1, true) then
          path = picture_file(percent_decode(src))
          contents = path and read_picture(path)
        end
      end
      local mime = contents and picture_kind(contents)
      if mime then result = 'data:' .. mime .. ';base64,' .. base64(contents) end
    end
  end
  vetted[src] = result or false
  return result
end

local function warn(src)
  io.stderr:write('[WARNING] Could not fetch resource ' .. src .. ': replacing image with description\n')
end

local function image(element)
  local src = vet(element.src)
  if src == nil then
    warn(element.src)
    return element.caption
  end
  if src ~= element.src then
    element.src = src
    return element
  end
end

-- Tags whose addresses a writer fetches to put the file inside its result.
local MEDIA_TAGS = {
  img = true, image = true, video = true, audio = true, source = true, track = true,
  embed = true, iframe = true, object = true, input = true, script = true, link = true,
}
local ADDRESS_ATTRIBUTES = { src = true, poster = true, data = true, href = true, srcset = true }

-- The tag's attributes with every address replaced by its vetted form; nil
-- when one may not be read. Character references are refused, not decoded.
local function clean_attributes(tag, attributes)
  local out, at = {}, 1
  while at <= #attributes do
    local s, e, name = attributes:find('^([^%s=/>"\']+)%s*=%s*', at)
    if not s then
      out[#out + 1] = attributes:sub(at, at)
      at = at + 1
    else
      local quote = attributes:sub(e + 1, e + 1)
      local value, stop
      if quote == '"' or quote == "'" then
        local close = attributes:find(quote, e + 2, true) or (#attributes + 1)
        value, stop = attributes:sub(e + 2, close - 1), close
      else
        local _, last = attributes:find('^[^%s>]*', e + 1)
        value, stop = attributes:sub(e + 1, last), last
      end
      local lower = name:lower()
      if ADDRESS_ATTRIBUTES[lower] then
        local kept = nil
        if lower ~= 'srcset' and not value:find('[&\\]') then kept = vet(value) end
        if kept == nil then
          warn(value)
          return nil
        end
        out[#out + 1] = name .. '="' .. kept:gsub('"', '&quot;') .. '"'
      else
        out[#out + 1] = attributes:sub(s, stop)
      end
      at = stop + 1
    end
  end
  return table.concat(out)
end

-- Each tag whose addresses a writer would fetch, with its addresses vetted,
-- or left out when one may not be read.
local function clean_html(text)
  return (text:gsub('<(%a[%w:-]*)([^>]*)>', function(tag, attributes)
    local lower = tag:lower():gsub('^.*:', '')
    if not MEDIA_TAGS[lower] then return nil end
    local cleaned = clean_attributes(lower, attributes)
    return cleaned and '<' .. tag .. cleaned .. '>' or ''
  end))
end

local function raw(element)
  if PICTURES ~= 'keep' and element.format:match('html') then
    local text = clean_html(element.text)
    if text ~= element.text then
      element.text = text
      return element
    end
  end
end

local function meta(metadata)
  if PICTURES == 'keep' or (TARGET ~= 'epub' and TARGET ~= 'pdf') then return nil end
  local changed = false
  -- The PDF engine may read no file beside the document.
  if TARGET == 'pdf' then
    for _, key in ipairs({'css', 'stylesheet'}) do
      if metadata[key] ~= nil then
        warn(pandoc.utils.stringify(metadata[key]))
        metadata[key] = nil
        changed = true
      end
    end
    if changed then return metadata end
    return nil
  end
  -- The EPUB writer reads its cover from a file: only a picture inside the
  -- document's folder tree, named by its whole path.
  if metadata['cover-image'] ~= nil then
    local name = pandoc.utils.stringify(metadata['cover-image'])
    local path = normalize(name) or (DOC_FOLDER and normalize(DOC_FOLDER .. SEP .. name))
    local picture = path and inside_document_folder(path) and not system_place(path) and read_picture(path)
    metadata['cover-image'] = picture and pandoc.MetaString(path) or nil
    changed = true
  end
  -- Style sheets the EPUB writer copies in: only files inside the document's folder tree.
  for _, key in ipairs({'css', 'stylesheet'}) do
    local value = metadata[key]
    if value ~= nil then
      -- A list of names, or one name; a wrong guess only drops a style sheet.
      local first = type(value) == 'table' and value[1] or nil
      local list = {value}
      if type(first) == 'string' or (type(first) == 'table' and first.t == nil and first.tag == nil) then
        list = value
      end
      local kept = {}
      for _, item in ipairs(list) do
        local name = pandoc.utils.stringify(item)
        local path = normalize(name) or (DOC_FOLDER and normalize(DOC_FOLDER .. SEP .. name))
        if path and inside_document_folder(path) then kept[#kept + 1] = pandoc.MetaString(path) end
      end
      metadata[key] = #kept > 0 and pandoc.MetaList(kept) or nil
      changed = true
    end
  end
  if changed then return metadata end
end

-- Han characters, and none of the kana or hangul that mark Japanese or Korean text.
local function chinese(text)
  if not text:find('[\227-\240]') then return false end
  local han = false
  local ok = pcall(function()
    for _, c in utf8.codes(text) do
      if (c >= 0x3040 and c <= 0x30FF) or (c >= 0xAC00 and c <= 0xD7AF) or (c >= 0x1100 and c <= 0x11FF) then
        han = false
        return
      end
      if (c >= 0x4E00 and c <= 0x9FFF) or (c >= 0x3400 and c <= 0x4DBF) or (c >= 0xF900 and c <= 0xFAFF)
          or (c >= 0x20000 and c <= 0x323AF) then
        han = true
      end
    end
  end)
  return ok and han
end

local function document(doc)
  if doc.meta.lang == nil then
    local text = pandoc.utils.stringify(doc.meta.title or '') .. '\n' .. pandoc.utils.stringify(pandoc.Pandoc(doc.blocks))
    if chinese(text) then doc.meta.lang = pandoc.MetaString('zh-CN') end
  end
  -- The title, ended by a NUL, first on the standard output.
  if WRITE_TITLE and doc.meta.title ~= nil then
    local title = pandoc.utils.stringify(doc.meta.title):gsub('%s+', ' ')
    io.stdout:write(title:sub(1, 1000):gsub('%z', ' ') .. '\0')
    io.stdout:flush()
  end
  return doc
end

return {
  { Image = image, RawInline = raw, RawBlock = raw },
  { Meta = meta },
  { Pandoc = document },
}
