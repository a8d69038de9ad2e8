# cmake -DIMAGE=<file> -DOUT=<source> -P embed_guard.cmake
# Writes a C++ source whose object carries the bytes of IMAGE between the
# symbols corvane_guard_image_begin and corvane_guard_image_end. The source
# names the file's digest, so that a compiler cache that never reads the file
# itself still tells one image from another.
file(SHA256 "${IMAGE}" digest)
string(REPLACE "\\" "\\\\" path "${IMAGE}")
string(REPLACE "\"" "\\\"" path "${path}")
string(REPLACE "\\" "\\\\" asm_path "${path}")
string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
file(WRITE "${OUT}.part" "\
// Made by the build from the guard program (cmake/embed_guard.cmake).
extern \"C\" const char corvane_guard_image_digest[] = \"${digest}\";
asm(\".pushsection .rodata.corvane_guard_image,\\\"a\\\",@progbits\\n\"
    \".balign 64\\n\"
    \".globl corvane_guard_image_begin\\n\"
    \".hidden corvane_guard_image_begin\\n\"
    \"corvane_guard_image_begin:\\n\"
    \".incbin \\\"${asm_path}\\\"\\n\"
    \".globl corvane_guard_image_end\\n\"
    \".hidden corvane_guard_image_end\\n\"
    \"corvane_guard_image_end:\\n\"
    \".popsection\\n\");
")
file(COPY_FILE "${OUT}.part" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.part")
