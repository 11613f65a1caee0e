# The API reference, rendered from the type stubs: python -m sphinx -W docs docs/_build
project = "PyOndo"
extensions = ["autoapi.extension"]
autoapi_dirs = ["../stubs"]
autoapi_file_patterns = ["*.pyi"]
autoapi_options = ["members", "undoc-members", "show-module-summary", "imported-members"]
autoapi_keep_files = False
exclude_patterns = ["_build"]
html_title = "PyOndo API reference"
