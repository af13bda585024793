-- String formatting: integers formatted into a string, whose lengths and
-- bytes make the checksum.
local format, byte = string.format, string.byte
local s = 0
for i = 0, 299999 do
    local t = format("item %d: %x/%05d [%s]", i, i * 7, i % 1000, "ok")
    local n = #t
    s = (s + n * 31 + byte(t, n - 1)) % 1000003
end
print(s)
