// pion_echo PEM: a DTLS echo server of pion/dtls on 127.0.0.1 (port 0, printed first), for
// bench/scale. Every peer's handshake and echo run on a goroutine of their own, so it uses as
// many cores as GOMAXPROCS gives it; it asks every ClientHello for a cookie, as ours does.
package main

import (
	"crypto/tls"
	"fmt"
	"net"
	"os"

	"github.com/pion/dtls/v2"
	"github.com/pion/udp"
)

func main() {
	if len(os.Args) < 2 {
		fmt.Fprintln(os.Stderr, "usage: pion_echo PEM")
		os.Exit(2)
	}
	certificate, err := tls.LoadX509KeyPair(os.Args[1], os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, "pion_echo:", err)
		os.Exit(1)
	}
	listener, err := (&udp.ListenConfig{Backlog: 4096}).Listen("udp", &net.UDPAddr{IP: net.IPv4(127, 0, 0, 1), Port: 0})
	if err != nil {
		fmt.Fprintln(os.Stderr, "pion_echo:", err)
		os.Exit(1)
	}
	fmt.Println(listener.Addr().(*net.UDPAddr).Port)
	config := &dtls.Config{
		Certificates:         []tls.Certificate{certificate},
		ExtendedMasterSecret: dtls.RequireExtendedMasterSecret,
	}
	for {
		raw, err := listener.Accept()
		if err != nil {
			continue
		}
		go func(raw net.Conn) {
			defer raw.Close()
			conn, err := dtls.Server(raw, config)
			if err != nil {
				return
			}
			defer conn.Close()
			buffer := make([]byte, 8192)
			for {
				n, err := conn.Read(buffer)
				if err != nil {
					return
				}
				if _, err := conn.Write(buffer[:n]); err != nil {
					return
				}
			}
		}(raw)
	}
}
