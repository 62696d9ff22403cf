# Writes INPUT as a C array quorl_builtin_ca_bundle into OUTPUT.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _hex_length)
math(EXPR _size "${_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}" "#include <stddef.h>\nconst unsigned char quorl_builtin_ca_bundle[] = {\n${_bytes}0x00};\nconst size_t quorl_builtin_ca_bundle_size = ${_size};\n")
