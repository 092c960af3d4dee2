"""What the Python benchmarks share: a free loopback port, and the service's run folder
with a config.yaml pointing at the benchmark's shop database and mail sink."""
import os
import socket


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def write_run_dir(workdir, db_port, smtp_port, supplier_open, sleep):
    """Creates workdir/run with its config.yaml and returns the folder."""
    run_dir = os.path.join(workdir, "run")
    os.makedirs(run_dir)
    with open(os.path.join(run_dir, "config.yaml"), "w") as f:
        f.write(f"""server:
    port: {free_port()}
database:
    servername: 127.0.0.1:{db_port}
    username: svc
    password: svc-pass
    dbname: shop
    maxopen: 0
    maxidle: 0
email:
    host: 127.0.0.1
    port: {smtp_port}
    username: ""
    password: ""
    from: shop@example.com
notify:
    sysOpen: true
    zhanzhangOpen: true
    zhanzhangEmail: owner@example.com
    supplierOpen: {"true" if supplier_open else "false"}
    sleep: {sleep}
    zhanzhangNotifyType: 3
admin:
    password: ""
""")
    return run_dir
