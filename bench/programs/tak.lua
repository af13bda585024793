-- The Takeuchi function: deep recursion with three parameters.
local function tak(x, y, z)
    if y >= x then return z end
    return tak(tak(x - 1, y, z), tak(y - 1, z, x), tak(z - 1, x, y))
end
local s = 0
for i = 0, 7 do
    s = s + tak(20 + i % 3, 14, 6)
end
print(s)
