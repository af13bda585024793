-- Many small calls with parameters and locals.
local function mix(a, b, c)
    local t = a * 3 + b
    local u = t - c
    return u % 1009
end
local s = 0
for i = 0, 5999999 do
    s = mix(s, i, 7)
end
print(s)
