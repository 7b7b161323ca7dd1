-- The plain-text reader as a filter: the document becomes what Reader makes
-- of TEXT, a file beside the source; the program defines both before this.
function Pandoc(doc)
  local source = PANDOC_STATE.input_files[1]
  local folder = source:match('^(.*)/[^/]*$')
  local file = assert(io.open(folder and folder .. '/' .. TEXT or TEXT, 'rb'))
  local text = file:read('a')
  file:close()
  return Reader(text, {})
end
