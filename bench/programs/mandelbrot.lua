-- Float arithmetic: the Mandelbrot set on a 480 x 480 grid, at most 64
-- iterations per point; the checksum is the number of iterations made, in
-- units of 10000: 32-bit floats and Lua's doubles part at a few boundary points.
local total = 0
for py = 0, 479 do
    local ci = py * 0.005 - 1.2
    for px = 0, 479 do
        local cr = px * 0.00625 - 2.1
        local zr, zi = 0.0, 0.0
        local k = 0
        while k < 64 do
            local zr2 = zr * zr
            local zi2 = zi * zi
            if zr2 + zi2 > 4.0 then break end
            zi = 2.0 * zr * zi + ci
            zr = zr2 - zi2 + cr
            k = k + 1
        end
        total = total + k
    end
end
print(math.floor((total + 5000) / 10000))
