-- wrk: "read" of ten subscribed names on keep-alive connections, every request
-- signed with X-Tovia (MD5 of "id:secret:cnonce", the counter rising). Each wrk
-- thread takes one session from the file named by READ_SESSIONS (lines "id secret"),
-- made beforehand by bench/web/read_setup.py; the server allows eight requests of a
-- session in flight, so a thread runs at most eight connections. The path is the
-- URL's: nginx gets the same requests (and wrk does the same work for them).
local bit = require("bit")
local band, bor, bxor, bnot, lshift, rshift, rol, tobit =
  bit.band, bit.bor, bit.bxor, bit.bnot, bit.lshift, bit.rshift, bit.rol, bit.tobit

local K, S = {}, {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21}
for i = 0, 63 do K[i] = tobit(math.floor(math.abs(math.sin(i + 1)) * 2 ^ 32) % 2 ^ 32) end

local function md5hex(msg)
  local len = #msg
  msg = msg .. "\128" .. string.rep("\0", (55 - len) % 64)
  local bits = len * 8
  for i = 0, 7 do msg = msg .. string.char(math.floor(bits / 2 ^ (8 * i)) % 256) end
  local a0, b0, c0, d0 = tobit(0x67452301), tobit(0xefcdab89), tobit(0x98badcfe), tobit(0x10325476)
  local M = {}
  for chunk = 1, #msg, 64 do
    for i = 0, 15 do
      local p = chunk + 4 * i
      local b1, b2, b3, b4 = msg:byte(p, p + 3)
      M[i] = bor(b1, lshift(b2, 8), lshift(b3, 16), lshift(b4, 24))
    end
    local a, b, c, d = a0, b0, c0, d0
    for i = 0, 63 do
      local f, g
      if i < 16 then
        f, g = bor(band(b, c), band(bnot(b), d)), i
      elseif i < 32 then
        f, g = bor(band(d, b), band(bnot(d), c)), (5 * i + 1) % 16
      elseif i < 48 then
        f, g = bxor(b, c, d), (3 * i + 5) % 16
      else
        f, g = bxor(c, bor(b, bnot(d))), (7 * i) % 16
      end
      local s = S[math.floor(i / 16) * 4 + i % 4 + 1]
      f = tobit(f + a + K[i] + M[g])
      a, d, c = d, c, b
      b = tobit(b + rol(f, s))
    end
    a0, b0, c0, d0 = tobit(a0 + a), tobit(b0 + b), tobit(c0 + c), tobit(d0 + d)
  end
  local out = {}
  for _, v in ipairs({a0, b0, c0, d0}) do
    for i = 0, 3 do out[#out + 1] = string.format("%02x", band(rshift(v, 8 * i), 255)) end
  end
  return table.concat(out)
end

local sessions, next_thread = {}, 1
for line in io.lines(os.getenv("READ_SESSIONS")) do
  local id, secret = line:match("(%S+) (%S+)")
  sessions[#sessions + 1] = {id, secret}
end

function setup(thread)
  local s = sessions[(next_thread - 1) % #sessions + 1]
  next_thread = next_thread + 1
  thread:set("sid", s[1])
  thread:set("secret", s[2])
end

local names = {}
for i = 1, 10 do names[#names + 1] = "address%5B%5D=%40R_" .. i .. "_0_INT16" end
local body = table.concat(names, "&")
local cnonce = 1000

function request()
  cnonce = cnonce + 1
  local digest = md5hex(sid .. ":" .. secret .. ":" .. cnonce)
  return wrk.format("POST", nil, {
    ["Connection"] = "keep-alive",
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["X-Tovia"] = 'sessionid="' .. sid .. '", cnonce="' .. cnonce .. '", digest="' .. digest .. '"',
  }, body)
end

-- READ_CHECK=1: the first answers of each thread go to standard error, to see they
-- carry results (a refused counter would answer 462 with status 200).
if os.getenv("READ_CHECK") == "1" then
  local shown = 0
  function response(status, headers, text)
    if shown < 2 then
      io.stderr:write(status .. " " .. text .. "\n")
      shown = shown + 1
    end
  end
end
