from velm import cli

cli()
