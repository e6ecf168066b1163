"""Writes the C++ source that holds the op script compiled to the bytecode of
the interpreter running this (the one the op runner embeds), so that the
runner need not compile it on every start.

    python3 compile_op_script.py SCRIPT OUTPUT
"""
import marshal
import sys

script, output = sys.argv[1], sys.argv[2]
with open(script, encoding="utf-8") as f:
    code = compile(f.read(), "op_subprocess.py", "exec", dont_inherit=True, optimize=0)
data = marshal.dumps(code)
lines = [", ".join(str(b) for b in data[i:i + 24]) for i in range(0, len(data), 24)]
with open(output, "w", encoding="utf-8") as f:
    f.write("// Generated from share/velto/scripts/op_subprocess.py by compile_op_script.py.\n")
    f.write("#include <Python.h>\n\n#include <cstddef>\n\n")
    f.write(f"static_assert(PY_VERSION_HEX >> 16 == {sys.hexversion >> 16:#x},\n"
            f'              "the op script was compiled by Python {sys.version_info[0]}.'
            f'{sys.version_info[1]}");\n')
    f.write("extern const unsigned char OP_SCRIPT_CODE[];\nextern const std::size_t OP_SCRIPT_CODE_SIZE;\n")
    f.write("const unsigned char OP_SCRIPT_CODE[] = {\n    " + ",\n    ".join(lines) + "};\n")
    f.write(f"const std::size_t OP_SCRIPT_CODE_SIZE = {len(data)};\n")
