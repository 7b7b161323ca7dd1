-- Opens the body with the abstract. pandoc.utils.type is missing before
-- Pandoc 2.17; older converters get the abstract as plain text.
function Pandoc(doc)
  local abstract = doc.meta.abstract
  if abstract == nil then
    return nil
  end
  local ok, kind = pcall(pandoc.utils.type, abstract)
  local blocks
  if ok and kind == 'Blocks' then
    blocks = pandoc.List(abstract)
  elseif ok and kind == 'Inlines' then
    blocks = pandoc.List({pandoc.Para(abstract)})
  else
    blocks = pandoc.List({pandoc.Para({pandoc.Str(pandoc.utils.stringify(abstract))})})
  end
  doc.meta.abstract = nil
  blocks:extend(doc.blocks)
  doc.blocks = blocks
  return doc
end
