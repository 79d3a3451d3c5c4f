import sys

from velm import cli

if __name__ == "__main__":
    # `python -m velm` leaves this file's path in argv[0]; help and errors name
    # the program as its users type it.
    sys.argv[0] = "velm"
    cli()
