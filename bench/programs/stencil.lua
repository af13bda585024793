-- A 2-D element stencil: each pass writes every inner cell of one 256 x 256
-- grid from its four neighbours in the other, then the grids swap.
local w, h = 256, 256
local a, b = {}, {}
for y = 0, h - 1 do
    local ra, rb = {}, {}
    for x = 0, w - 1 do
        ra[x] = (x * 31 + y * 17) % 1000
        rb[x] = 0
    end
    a[y], b[y] = ra, rb
end
for pass = 1, 50 do
    for y = 1, h - 2 do
        local up, row, down, out = a[y - 1], a[y], a[y + 1], b[y]
        for x = 1, w - 2 do
            out[x] = (row[x - 1] + row[x + 1] + up[x] + down[x]) // 4
        end
    end
    a, b = b, a
end
local s = 0
for y = 0, h - 1 do
    local row = a[y]
    for x = 0, w - 1 do
        s = (s + row[x] * (x + 1)) % 1000003
    end
end
print(s)
