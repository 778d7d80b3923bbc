"""Shows the native module loading: its docstring and the default configuration."""

import _tessaform_cpp


def main() -> None:
    print(_tessaform_cpp.__doc__)
    print(_tessaform_cpp.TessaformConfig())


if __name__ == "__main__":
    main()
