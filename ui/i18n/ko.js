// 한국어.
I18N_DICTS['ko'] = {
  zediz: {
    update: { available: '새 버전 {ver}이(가) 나왔습니다', open: '받기', dismiss: '닫기' },
    picker: {
      title: '아바타 선택', sub: '방에서 나를 보여 줄 화면을 고르세요. 언제든 바꿀 수 있습니다.', src_window: '창', src_camera: '카메라', src_image: '이미지',
      src_spout: 'Spout2', image_last: '이전 이미지', image_other: '다른 이미지…', spout_none: 'Spout2 송신자를 찾을 수 없습니다',
      spout_wait: '송신자를 기다리는 중… 아바타 앱을 실행하세요', later: '나중에', spout_applied: 'Spout2 송신기 {name}을(를) 표시하고 있습니다',
    },
    entry: {
      tagline: '아바타로 모여 함께 방송해요', bg_c1_title: '첫 번째 색', bg_c2_title: '두 번째 색', dir_v: '세로', dir_h: '가로',
      dir_diag_dr: '대각선 (오른쪽 아래로)', dir_diag_dl: '대각선 (왼쪽 아래로)',
    },
    stream: {
      btn: '방송 모드', btn_on: '방송 모드 중', title: '스테이지를 고정하고 방송용 캔버스를 깔끔하게 유지합니다',
      banner: '방송 모드에서는 스테이지를 편집할 수 없습니다. 먼저 방송 모드를 해제하세요.', release: '해제',
      howto: '방송 모드가 켜져 있습니다. 방송 프로그램에서 방송 뷰를 캡처하세요. 다시 편집하려면 ‘해제’를 누르세요.', help_title: '방송 모드 사용법', fps: '뷰 {fps} fps',
    },
    header: {
      not_joined: '방에 없음', id_btn: '코드', id_btn_title: '방 코드 복사', share_title: '초대 링크 복사', lock_title: '잠금', compose_btn: '구도',
      roombg_btn: '배경', out_res_label: '출력', out_fps_label: '출력 FPS', send_label: '화질', quality_low: '낮음 (1.5M)',
      quality_mid: '표준 (4M)', quality_high: '높음 (8M)', leave_title: '방에서 나가기', avatar_source_btn: '아바타', host_fps_label: 'FPS 상한',
    },
    sidebar: {
      edit_frozen_note: '지금은 편집할 수 없습니다 (호스트가 관리 중이거나 방송 모드 중)', kick_btn: '내보내기', preset_name_ph: '프리셋 이름', sel_title: '선택한 레이어',
      name_ph: '표시 이름', mask_title: '모양', autofit: '자동 프레이밍', shot_up: '클로즈업', shot_shoulder: '어깨 위', shot_bust: '가슴 위',
      shot_waist: '허리 위',
    },
    peers: { you: '나' },
    toast: {
      not_joined: '아직 방에 들어가지 않았습니다', code_copied: '방 코드 {code}을(를) 복사했습니다', url_copied: '초대 링크를 복사했습니다',
      res_changed: '출력 해상도는 다시 시작한 뒤에 바뀝니다', out_fps_changed: '출력 프레임 속도를 바꿨습니다', layout_reset: '배치를 초기화했습니다',
      no_camera: '카메라를 찾을 수 없습니다', no_spout: '아직 Spout2 송신기가 없습니다. 송신기가 시작되면 바로 아바타가 나타납니다.',
      no_clipboard_image: '클립보드에 이미지가 없습니다', fps_changed: '송신 프레임 속도는 다음 시작부터 바뀝니다', bitrate_changed: '화질은 다음 시작부터 바뀝니다',
    },
    spout: { banner_msg: '캔버스를 OBS로 가져오려면 OBS용 Spout2 플러그인을 설치하세요.', install_btn: '설치', install_fail: '플러그인을 설치하지 못했습니다' },
  },
  camcut: { menu: '카메라 (배경 잘라내기)', failed: '배경 제거에 실패하여 껐습니다' },
  photo: {
    btn: '사진', timer: '타이머', timer_off: '없음', timer_3: '3초', timer_5: '5초', timer_10: '10초', all: '모두', shoot: '촬영',
    open_dir: '폴더 열기', saved: '{name}을(를) 저장했습니다', empty: '아직 저장할 것이 없습니다', failed: '사진을 저장하지 못했습니다',
  },
  entry: {
    tagline: '아바타로 모여 함께 방송해요', name_label: '이름', name_ph: '표시 이름 (20자까지)', title_label: '칭호', title_ph: '칭호 (30자까지)',
    color_label: '색', color_hint: '이름표에 사용됩니다', bg_label: '이름표 배경', bg_enable: '배경 사용', bg_grad: '그라데이션', bg_dir_v: '세로',
    bg_dir_h: '가로', create_btn: '방 만들기', or_divider: '또는', code_label: '방 코드', code_ph: '6자리 코드', join_btn: '참가',
    guide_link: '사용 안내', legal_link: '이용 약관', contact_link: '커뮤니티',
  },
  reconnect: { heading: '연결이 끊겼습니다. 다시 연결하는 중…', btn: '지금 다시 연결' },
  room: {
    role_guest: '참가자', role_host: '호스트', connecting: '연결 중…', chroma_label: '배경', chroma_green: '초록', chroma_blue: '파랑',
    chroma_magenta: '마젠타', chroma_none: '없음', mode_a: 'A 공유', mode_b: 'B 개인', mode_c: 'C 화면 공유', show_self: '나 표시', leave: '나가기',
    no_source: '소스 없음', capture: '캡처', camera: '카메라', image: '이미지', trim: '자르기', trim_confirm: '적용', trim_cancel: '취소',
    sensitivity: '음성 감도', send_fps: '송신 FPS', peers_heading: '참가자', peers_unit: '명', transfer_btn: '호스트 넘기기',
    transfer_confirm: '{name} 님에게 호스트를 넘길까요?', kick_now: '지금 내보내기', kick_5min: '5분간 내보내기', kick_forever: '영구히 내보내기',
    lock_open: '🔓 입장 가능', lock_locked: '🔒 잠김', kicked_now: '방에서 내보내졌습니다', kicked_temp: '방에서 5분간 내보내졌습니다',
    kicked_session: '이 방에서 내보내졌습니다', room_locked_msg: '이 방은 잠겨 있습니다',
  },
  charbadge: { title: '캐릭터 배지', pick: '이미지 선택', paste_fail: '클립보드에 이미지가 없습니다' },
  guide: {
    snap: '가이드에 맞추기', hide: '가이드 숨기기', showing: '배치 가이드', show: '가이드 보기', toast_unmatched: '아직 비어 있는 자리가 있습니다. 가이드에서 위치를 확인하세요',
    image_failed: '아직 미리보기가 없어 이미지 없이 저장했습니다',
  },
  roombg: {
    title: '방 배경', pick: '파일 선택', paste: '붙여넣기', withdraw: '내 배경 철회', none: '배경 없음', close: '닫기', empty: '아직 아무도 배경을 내놓지 않았습니다',
    selected: '사용 중', by: '{name} 님', too_large: '가장 낮은 화질로도 이미지가 너무 큽니다', toast_offered: '방에 내 배경을 제안했습니다',
    video_too_large: '동영상이 8MB를 넘습니다', video_too_long: '동영상이 30초를 넘습니다', video_too_big: '동영상이 1920×1080을 넘습니다',
    video_unreadable: '동영상을 읽을 수 없습니다', crop_title: '배경 자르기', crop_ok: '이것으로 하기', crop_cancel: '취소', apply: '이것으로 하기',
    confirm_title: '새 방 배경', confirm_hint: '호스트가 배경을 골랐습니다. 표시할까요?', confirm_yes: '표시', confirm_no: '나중에',
  },
  roomitem: {
    add: '방 아이템 추가', you: '나', full: '아이템은 {n}개까지 놓을 수 있습니다', fail_type: '이 파일 형식은 사용할 수 없습니다', fail_size: '파일이 너무 큽니다',
    fail_side: '이미지가 너무 큽니다', fail_url: '이미지를 준비하지 못했습니다', fail_decode: '이미지를 읽을 수 없습니다', need_room: '먼저 방에 들어가세요', remove: '제거',
    remove_item: '이 아이템 치우기', reset_size: '원래 크기',
  },
  modeb: {
    preset_title: '개인 프리셋', preset_sel_ph: '프리셋 선택', preset_save: '저장', preset_overwrite: '덮어쓰기', preset_name_prompt: '프리셋 이름',
    preset_delete_confirm: '프리셋 {name}을(를) 삭제할까요?',
  },
  camsel: {
    title: '카메라 선택', device_n: '카메라 {n}', error_default: '카메라를 열 수 없습니다', error_device: '카메라 {name}을(를) 열 수 없습니다',
    hint: '카메라를 사용하는 다른 앱을 닫아 주세요', vtuber_warn: '실제 얼굴이 방에 보이게 됩니다', confirm_q: '카메라 영상을 방에 보여 줄까요?', cancel: '취소', ok: '확인',
  },
  modea: {
    layers_title: '레이어', manage_title: '배치 관리', mode_host: '호스트가 관리', mode_self: '각자 배치', reset: '초기화',
    reset_confirm: '모두의 배치를 초기화할까요?', tpl_circle: '원형', tpl_rect169: '16:9', shape_title: '모양', shape_none: '없음',
    shape_circle: '원', shape_square: '사각형', shape_rect169: '16:9', size_label: '크기', gap_label: '간격',
  },
};
