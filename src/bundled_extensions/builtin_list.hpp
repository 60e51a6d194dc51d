// The built-in extensions, in list order: one line per folder under src/ext, whose
// `quorvane::ext::<folder>::descriptor()` says everything else. The build reads this list
// too (one library per line), so a new built-in is its folder plus one line here.
// No include guard: the includer defines QUORVANE_BUILTIN(folder) first.
QUORVANE_BUILTIN(agent_tools)
QUORVANE_BUILTIN(mcp)
QUORVANE_BUILTIN(skill)
QUORVANE_BUILTIN(todo)
QUORVANE_BUILTIN(mode)
QUORVANE_BUILTIN(memory)
QUORVANE_BUILTIN(channels)
QUORVANE_BUILTIN(web_tools)
