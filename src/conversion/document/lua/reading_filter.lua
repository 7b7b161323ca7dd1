-- The filter run on a source as it is read: pictures only from bytes that are
-- pictures, named inside the document's folder tree; untagged Chinese text
-- tagged zh-CN; the title written out; no address elsewhere left where the
-- writer would fetch it. The program puts WINDOWS, DOCUMENT_FOLDER,
-- WRITE_TITLE, TARGET, PICTURES, REMOTE, LISTING and NAMED_FILES before it.
-- With LISTING set it reads no file: it prints every path it would read,
-- each ended by a NUL, so that the program can check that each is a regular
-- file (Lua cannot tell a pipe from a file without opening it, which can
-- block); NAMED_FILES then holds the paths that may be opened.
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

local listed = {}
-- A stand-in for a picture while listing, so that vetting goes on.
local LISTED_PICTURE = '\137PNG\r\n\26\n'

-- Whether the file at `path` may be opened; while listing it is noted.
local function named_file(path)
  if LISTING then
    listed[#listed + 1] = path
    return true
  end
  return NAMED_FILES ~= nil and NAMED_FILES[path] == true
end

-- An address that a reader of the text would fetch from elsewhere: anything
-- but a fragment of the same text or data that is no SVG text of its own.
local function outside_address(address)
  local lower = address:lower():gsub('^%s+', '')
  if lower == '' or lower:sub(1, 1) == '#' then return false end
  return not lower:match('^data:') or lower:match('^data:image/svg') ~= nil
end

-- Whether SVG text names anything outside itself: addresses, style sheets,
-- entities (which can name files), or escapes that could hide either.
local function svg_points_elsewhere(text)
  local lower = text:lower()
  if lower:find('<!entity', 1, true) or lower:find('<?xml-stylesheet', 1, true) or lower:find('@import', 1, true)
      or lower:find('\\', 1, true) or lower:find('image-set', 1, true) then
    return true
  end
  for _, pattern in ipairs({'url%s*%(%s*["\']?([^"\')]*)', 'href%s*=%s*["\']([^"\']*)', 'src%s*=%s*["\']([^"\']*)'}) do
    for address in lower:gmatch(pattern) do
      if outside_address(address) then return true end
    end
  end
  return false
end

-- The bytes of a named file when they are a picture of sane size. Lua's own
-- files take the system's code page on Windows; the converter's reader takes
-- UTF-8.
local function read_named_picture(path)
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

-- A picture's bytes, only from a file the program found to be a regular one,
-- and no SVG text that names what lies elsewhere.
local function read_picture(path)
  if not named_file(path) then return nil end
  if LISTING then return LISTED_PICTURE end
  local contents = read_named_picture(path)
  if contents and picture_kind(contents) == 'image/svg+xml' and svg_points_elsewhere(contents) then
    return nil
  end
  return contents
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

local DIGITS = {}
for n = 1, #BASE64 do DIGITS[BASE64:byte(n)] = n - 1 end

local function unbase64(text)
  local out, bits, count = {}, 0, 0
  for at = 1, #text do
    local digit = DIGITS[text:byte(at)]
    if digit then
      bits = ((bits << 6) | digit) & 0xFFFFFF
      count = count + 6
      if count >= 8 then
        count = count - 8
        out[#out + 1] = string.char((bits >> count) & 255)
      end
    end
  end
  return table.concat(out)
end

-- Whether a data: address holds SVG text that names what lies elsewhere.
local function data_points_elsewhere(src)
  local head, body = src:match('^data:([^,]*),(.*)$')
  if not head then return true end
  head = head:lower()
  if not head:find('svg', 1, true) then return false end
  return svg_points_elsewhere(head:find(';base64', 1, true) and unbase64(body) or percent_decode(body))
end

-- Whether the result holds its pictures, so that the writer would fetch
-- whatever an address names.
local function result_holds_pictures()
  return PICTURES ~= 'keep' and REMOTE == 'refuse'
end

local vetted = {}

-- What a picture source becomes: itself, or a data: address holding the
-- picture; nil when it may not be read. An address elsewhere stays as it is
-- where the result keeps it as text, and is never fetched.
local function vet(src)
  if vetted[src] ~= nil then return vetted[src] or nil end
  local result
  if src:match('^data:') then
    if not result_holds_pictures() or not data_points_elsewhere(src) then result = src end
  elseif web_scheme(src) then
    if not result_holds_pictures() then result = src end
  else
    -- A container's own pictures are in the media bag under relative names.
    -- The converter may also have fetched what the document names before
    -- this filter runs: such entries count for nothing.
    local contents = nil
    if not normalize(src) and not src:find('%.%.') and not src:find('^%a[%w+.-]*:') then
      contents = select(2, pandoc.mediabag.lookup(src))
      if contents and picture_kind(contents) == 'image/svg+xml' and result_holds_pictures()
          and svg_points_elsewhere(contents) then
        contents = false
      end
    end
    if contents == nil and PICTURES == 'keep' then
      result = src
    elseif contents ~= false then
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

-- Whether a style sheet file, read whole, loads nothing from elsewhere.
local function style_sheet_stays_inside(path)
  local file = io.open(path, 'rb')
  if not file then return false end
  local text = file:read(MOST_PICTURE_BYTES) or ''
  file:close()
  local lower = text:lower()
  if lower:find('@import', 1, true) or lower:find('image-set', 1, true) or lower:find('\\', 1, true) then
    return false
  end
  for address in lower:gmatch('url%s*%(%s*["\']?([^"\')]*)') do
    if outside_address(address) then return false end
  end
  return true
end

local function warn(src)
  io.stderr:write('[WARNING] Could not fetch resource ' .. src .. ': replacing image with description\n')
end

local function image(element)
  if REMOTE == 'link' and web_scheme(element.src) then
    return pandoc.Link(element.caption, element.src)
  end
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
-- Attributes that name what a reader of the page loads with it.
local ADDRESS_ATTRIBUTES = {
  src = true, poster = true, data = true, href = true, srcset = true, imagesrcset = true,
  background = true, ['xlink:href'] = true, codebase = true, archive = true, lowsrc = true,
  dynsrc = true, manifest = true,
}
-- Links followed only when clicked.
local LINK_TAGS = { a = true, area = true }

-- Whether style text may make its reader load something: any address, any
-- escape that could spell one.
local function style_loads(text)
  local lower = text:lower()
  return lower:find('url', 1, true) or lower:find('image', 1, true) or lower:find('import', 1, true)
    or lower:find('\\', 1, true) or lower:find('&', 1, true) or lower:find('expression', 1, true)
end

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
      if ADDRESS_ATTRIBUTES[lower] and not (LINK_TAGS[tag] and lower == 'href') then
        local kept = nil
        if lower ~= 'srcset' and lower ~= 'imagesrcset' and not value:find('[&\\]') then kept = vet(value) end
        if kept == nil then
          warn(value)
          return nil
        end
        out[#out + 1] = name .. '="' .. kept:gsub('"', '&quot;') .. '"'
      elseif lower == 'style' and result_holds_pictures() and style_loads(value) then
        -- Left out: the element keeps its place without the style.
        warn(value)
      else
        out[#out + 1] = attributes:sub(s, stop)
      end
      at = stop + 1
    end
  end
  return table.concat(out)
end

-- Style text with every address elsewhere made void: an unknown function or
-- at-rule, which a style reader skips. Escapes are taken out first, so that
-- none spells an address.
local function clean_style_text(text)
  local cleaned = text:gsub('([uU][rR][lL])(%s*%(%s*["\']?)([^"\')%s]*)', function(_, open, address)
    if not outside_address(address) then return nil end
    warn(address)
    return 'void' .. open
  end)
  cleaned = cleaned:gsub('@[iI][mM][pP][oO][rR][tT]', '@void')
  cleaned = cleaned:gsub('[iI][mM][aA][gG][eE]%-[sS][eE][tT]', 'void')
  return cleaned
end

local function clean_style_element(open, css, close)
  return open .. clean_style_text((css:gsub('\\%x+%s?', '_'):gsub('\\', '_'))) .. close
end

-- Each tag whose addresses a writer would fetch, with its addresses vetted,
-- or left out when one may not be read. Where the result holds what it
-- names, every tag is vetted, tags that send the reader elsewhere are left
-- out, and style text loads nothing.
local function clean_html(text)
  local every_tag = result_holds_pictures()
  local cleaned = text:gsub('<(%a[%w:-]*)([^>]*)>', function(tag, attributes)
    local lower = tag:lower():gsub('^.*:', '')
    if every_tag and (lower == 'base' or lower == 'meta') then return '' end
    if not every_tag and not MEDIA_TAGS[lower] then return nil end
    local kept = clean_attributes(lower, attributes)
    return kept and '<' .. tag .. kept .. '>' or ''
  end)
  if every_tag then
    cleaned = cleaned:gsub('(<[sS][tT][yY][lL][eE][^>]*>)(.-)(</[sS][tT][yY][lL][eE]%s*>)', clean_style_element)
    cleaned = clean_style_text(cleaned)
  end
  return cleaned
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

-- Metadata the PDF engine is given as pages or style sheets of its own, and
-- template values written into the page's style.
local PDF_PAGES = { 'css', 'stylesheet', 'header-html', 'footer-html' }
local PAGE_STYLE_VALUES = {
  'mainfont', 'monofont', 'fontsize', 'fontcolor', 'linestretch', 'backgroundcolor', 'monobackgroundcolor',
  'linkcolor', 'maxwidth', 'margin-left', 'margin-right', 'margin-top', 'margin-bottom', 'fontfamily',
}

local function meta(metadata)
  if PICTURES == 'keep' or (TARGET ~= 'epub' and TARGET ~= 'pdf') then return nil end
  local changed = false
  -- The PDF engine may read no file beside the document, nor load anything.
  if TARGET == 'pdf' then
    for _, key in ipairs(PDF_PAGES) do
      if metadata[key] ~= nil then
        warn(pandoc.utils.stringify(metadata[key]))
        metadata[key] = nil
        changed = true
      end
    end
    for _, key in ipairs(PAGE_STYLE_VALUES) do
      local value = metadata[key] ~= nil and pandoc.utils.stringify(metadata[key])
      if value and (style_loads(value) or value:find('[;{}<>@]')) then
        warn(value)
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
    local path = not web_scheme(name) and (normalize(name) or (DOC_FOLDER and normalize(DOC_FOLDER .. SEP .. name)))
    local picture = path and inside_document_folder(path) and not system_place(path) and read_picture(path)
    metadata['cover-image'] = picture and pandoc.MetaString(path) or nil
    changed = true
  end
  -- Style sheets the EPUB writer copies in: only regular files inside the
  -- document's folder tree, with nothing in them that loads from elsewhere.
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
        local path = not web_scheme(name) and (normalize(name) or (DOC_FOLDER and normalize(DOC_FOLDER .. SEP .. name)))
        if path and inside_document_folder(path) and not system_place(path) and named_file(path)
            and (LISTING or style_sheet_stays_inside(path)) then
          kept[#kept + 1] = pandoc.MetaString(path)
        else
          warn(name)
        end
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
  if LISTING then
    for _, path in ipairs(listed) do io.stdout:write(path .. '\0') end
    io.stdout:flush()
    return pandoc.Pandoc({})
  end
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
