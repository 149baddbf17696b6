-- Test policy, the only file of main.lua.d: default metadata, default nodes (not persistent,
-- so every run starts clean), access for normal clients, and the node policy that links
-- streams to sinks and sources. No device monitors, no suspend-node, no restore-stream, no
-- role or endpoint policy.
components = {}
local function module(m, a) components[#components + 1] = { "libwireplumber-module-" .. m, type = "module", args = a } end
local function script(s, a) components[#components + 1] = { s, type = "script/lua", args = a } end
module("metadata")
script("access/access-default.lua", { rules = {} })
module("default-nodes", { ["use-persistent-storage"] = false, ["auto-echo-cancel"] = false })
module("si-node")
module("si-audio-adapter")
module("si-standard-link")
module("si-audio-endpoint")   -- policy-node.lua needs the SiEndpoint type
module("default-nodes-api")
script("create-item.lua", { ["audio.no-dsp"] = false })
script("policy-node.lua", { ["move"] = true, ["follow"] = true, ["filter.forward-format"] = false })
