-- Adds `header`, which the program defines before this, to the page's head.
function Meta(meta)
  local includes = meta['header-includes']
  if includes == nil then
    meta['header-includes'] = pandoc.MetaList({ pandoc.MetaBlocks({ header }) })
  elseif pandoc.utils.type(includes) == 'List' then
    includes:insert(pandoc.MetaBlocks({ header }))
    meta['header-includes'] = includes
  else
    meta['header-includes'] = pandoc.MetaList({ includes, pandoc.MetaBlocks({ header }) })
  end
  return meta
end
